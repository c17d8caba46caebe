// Prismel, the picture helper: a console program that Orlamere starts as a child process. It polls the state
// byte of the shared region, runs the filter chain on each posted frame and writes the adjusted frame back.
// Its only other channel is standard output: one line per message, flushed at once.
#pragma once

#include "helper/PrismelChannel.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Prismel {

// Prismel's own exceptions; their class names appear in its failure lines.
class RuntimeException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A size or offset read from the region that reaches outside the region, the view or the picture.
class OutOfBoundsException : public RuntimeException
{
public:
    using RuntimeException::RuntimeException;
};

inline constexpr const char* kVersion = "1.0.4";

// Prints one line on standard output and flushes it, so Orlamere logs it at once.
void Print(const std::string& line);

class App
{
public:
    // The program's main: prints the start line, opens the region and polls it until told to quit.
    // Returns the exit code: 0 after the quit request, non-zero when the region cannot be opened.
    static int Event_Run(const std::vector<std::string>& args);
};

namespace Globals {

extern std::unique_ptr<PrismelChannel::Region> sharedMemory;
// The current view, always from offset 0.
extern std::unique_ptr<PrismelChannel::View> CIDataMapping;
// Reused from request to request for the payload and the rendered output; grows only.
extern std::vector<uint8_t> workImageMemory;

// Opens the region (never creates it); true when it is open.
bool OpenSharedMemory();

enum class Work { None, Request, Quit };
// Maps the first view when there is none and reads the state byte.
Work checkForWork();

// Serves the posted request: reply with state 2, or one line and state 4.
void ProcessImage();
// The full name of the exception's class, for the failure lines.
std::string describeException(const std::exception& e);

// Buffers (and a view) grown for frames larger than any of the last kTrimAfter are let go, so that a few
// huge frames do not keep their memory; below kTrimFloorBytes nothing is worth it.
inline constexpr std::chrono::seconds kTrimAfter = PrismelChannel::kWideViewKept;
inline constexpr uint64_t kTrimFloorBytes = 4 * 1920 * 1080;
void TrimIdleMemory(std::chrono::steady_clock::time_point now);

// Drops the region, the view and the work buffer (a fresh start, as in a new process).
void Reset();

} // namespace Globals
} // namespace Prismel
