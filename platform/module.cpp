/*
 * Finds the program's own folder through /proc and loads shared libraries from there before trying
 * the loader's search.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

std::string ExecutableDir() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    // readlink adds no terminating zero, so the length must be passed along.
    const std::string full(path, size_t(length));
    return full.substr(0, full.rfind('/'));
}

void* OpenProgramModule(const std::string& fileName) {
    const std::string besideUs = ExecutableDir() + "/" + fileName;
    if (void* module = dlopen(besideUs.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
}
