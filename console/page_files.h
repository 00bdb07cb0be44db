// The page's files, compiled into the program by embed_page.cmake.
#pragma once

#include <cstddef>
#include <string_view>

namespace velsark::console::page {

struct File {
    std::string_view path;  // as requested, e.g. "/app.js"
    std::string_view contentType;
    std::string_view content;
};

extern const File kFiles[];
extern const size_t kFileCount;

}  // namespace velsark::console::page
