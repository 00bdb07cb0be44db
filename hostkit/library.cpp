// Plugin files opened as a host opens them: dlopen, plugMain, and the initialise / deinitialise pair.
#include "hostkit.h"

#include <dlfcn.h>

namespace velsark::hostkit {

Library::Library(const std::string& path) : path_(path) {
    // A bare file name would make dlopen search the library path instead of opening this file.
    const std::string openable = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(openable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        throw Error("cannot load plugin " + path + ": " + (reason ? reason : "unknown reason"));
    }
    entry_ = reinterpret_cast<Entry>(dlsym(handle_, "plugMain"));
    if (entry_ == nullptr) {
        dlclose(handle_);
        throw Error("plugin " + path + " has no plugMain entry");
    }
}

Library::~Library() { dlclose(handle_); }

PluginFile::PluginFile(const std::string& path, Lifecycle lifecycle) : Library(path), Plugin(Library::entry(), "plugin " + path) {
    if (lifecycle == Lifecycle::kLoadedOnly) return;
    if (!initialise()) throw Error(name() + " failed to initialise");
    initialised_ = true;
}

PluginFile::~PluginFile() {
    if (initialised_) deinitialise();
}

}  // namespace velsark::hostkit
