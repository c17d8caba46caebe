// The program's own exception hierarchy. Each exception records the stack where it was thrown, so the
// application-wide report can show where it came from even after the stack has unwound.
#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>

class RuntimeException : public std::runtime_error
{
public:
    explicit RuntimeException(const QString& message = QString());
    ~RuntimeException() override;

    QString Message() const { return message_; }
    // Demangled function names of the frames active at the throw, innermost first.
    const QStringList& Stack() const { return stack_; }
    // The class name the report shows ("RuntimeException", "NilObjectException", ...).
    virtual QString ClassName() const { return QStringLiteral("RuntimeException"); }

private:
    QString message_;
    QStringList stack_;
};

// A reference that must hold an object held none.
class NilObjectException : public RuntimeException
{
public:
    using RuntimeException::RuntimeException;
    QString ClassName() const override { return QStringLiteral("NilObjectException"); }
};

// An index or a byte range outside its container.
class OutOfBoundsException : public RuntimeException
{
public:
    using RuntimeException::RuntimeException;
    QString ClassName() const override { return QStringLiteral("OutOfBoundsException"); }
};

// A file or stream operation that failed.
class IOException : public RuntimeException
{
public:
    using RuntimeException::RuntimeException;
    QString ClassName() const override { return QStringLiteral("IOException"); }
};

// Captures the current call stack as demangled frame descriptions, innermost first, skipping `skip` frames.
QStringList CaptureStack(int skip = 0);
// The readable (demangled) name of a C++ type name as typeid gives it.
QString DemangledName(const char* mangled);
