// The stand-in host's extension library: the error function.
#include <cstdarg>
#include <cstdio>

#include "mex.h"
#include "standin.h"

namespace {

// Thrown to end the gateway's call, as a real host ends it; tests catch it
// with `catch (...)`, so no type needs to cross a library boundary.
struct GatewayError {};

// Long enough for any message of the gateway.
constexpr std::size_t message_capacity = 1024;

}  // namespace

extern "C" void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
    char message[message_capacity];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    standin_record_error(id, message);
    throw GatewayError{};
}
