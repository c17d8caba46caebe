/*
 * Turns the running call stack into readable text and stores it in each RuntimeException as it is
 * constructed, since the frames are gone once the stack has unwound.
 */
#include "base/Exceptions.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

QString DemangledName(const char* mangled)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     &std::free);
    // A name that is not a mangled C++ name, such as a C function's, fails to demangle and is
    // returned as it came.
    return status == 0 && name ? QString::fromUtf8(name.get()) : QString::fromUtf8(mangled);
}

QStringList CaptureStack(int skip)
{
    void* frames[64];
    const int count = backtrace(frames, 64);
    // The pointer array and its strings are one malloc'd block, so a single free releases both;
    // the strings must not be freed one by one.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    QStringList out;
    if (!symbols)
        return out;
    // The extra 1 leaves out CaptureStack's own frame; the exception's constructor passes 1 to
    // drop itself as well.
    for (int i = skip + 1; i < count; ++i) {
        // "binary(mangled+0x12) [0xaddr]": show the demangled function where there is one.
        const QByteArray line(symbols.get()[i]);
        const int open = line.indexOf('('), plus = line.indexOf('+', open);
        if (open >= 0 && plus > open + 1)
            out << DemangledName(line.mid(open + 1, plus - open - 1).constData());
        else
            out << QString::fromUtf8(line);
    }
    return out;
}

RuntimeException::RuntimeException(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message), stack_(CaptureStack(1))
{
}

RuntimeException::~RuntimeException() = default;
