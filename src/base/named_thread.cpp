/*
 * Runs body synchronously on a new POSIX thread with the given name and stack size, and blocks the
 * caller until body has returned. The name and body are held in a ThreadStart on the caller's
 * stack and passed to the thread by pointer; this is sound because the caller joins before that
 * object goes out of scope.
 */
#include "base/named_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace zelo {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* data) {
    auto* start = static_cast<ThreadStart*>(data);
    ::pthread_setname_np(::pthread_self(), start->name.c_str());
    start->body();
    return nullptr;
}

}  // namespace

Expected<void, std::string> run_on_named_thread(std::string_view name, std::size_t stack_size,
                                                std::function<void()> body) {
    // substr cuts by bytes, so a name longer than 15 bytes loses its tail; with the terminating
    // NUL it fits the 16 bytes that pthread_setname_np takes on Linux.
    ThreadStart start{std::string(name.substr(0, 15)), std::move(body)};
    pthread_attr_t attributes;
    if (int error = ::pthread_attr_init(&attributes); error != 0) {
        return make_unexpected(std::string(std::strerror(error)));
    }
    // A stack size the system refuses skips thread creation; the attributes are destroyed on both
    // paths, and the error is reported below.
    int error = ::pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread{};
    if (error == 0) {
        error = ::pthread_create(&thread, &attributes, thread_main, &start);
    }
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        return make_unexpected(std::string(std::strerror(error)));
    }
    ::pthread_join(thread, nullptr);
    return {};
}

}  // namespace zelo
