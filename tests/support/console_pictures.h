// The console's pictures as its events carry them (JPEG in base64), back to pictures, for the tests
// that compare them with what was shown.
#pragma once

#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

namespace testsupport {

inline cv::Mat decodeConsolePicture(const std::string& base64, int flags = cv::IMREAD_COLOR) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uchar> bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : base64) {
        if (c == '=') break;
        buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uchar>((buffer >> bits) & 0xff));
        }
    }
    return cv::imdecode(bytes, flags);
}

}  // namespace testsupport
