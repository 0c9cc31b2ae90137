// Named objects shared between processes, first the mutex that keeps a program single-instance.
// Object names are Windows-style ("Global\\TESSIL3 AUTHORIZATION SERVER"); each maps to a file
// under the namespace root (/dev/shm, prefix "tessil3.", plus ".<TESSIL3_NAMESPACE>" when set) so
// that parallel test runs never meet. An object exists while some process holds a handle to it,
// and disappears with its last holder, including holders that were killed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

std::string NamedObjectPath(std::string_view name);

class NamedMutex {
public:
    // Creates the mutex, or opens it when it exists; *alreadyExisted then says which. Null (with
    // errno set) when the namespace cannot be used. Every local account may open it.
    static std::unique_ptr<NamedMutex> Create(std::string_view name, bool* alreadyExisted);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

private:
    explicit NamedMutex(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace platform
