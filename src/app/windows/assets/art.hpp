#pragma once
// The program's two images, drawn from shapes and a small built-in pixel font: the
// window's logo and the window and tray icon. They are made at build time by a host
// tool and compiled into the exe, so no image file lives in the repository.
#include <string>

namespace calvenor::art {

// 420 x 140 pixels, 24 bits per pixel, uncompressed, bottom-up BMP file.
std::string logoBmp();

// ICO file with four 32-bit images with alpha: 16, 32, 48 and 64 pixels.
std::string iconIco();

}  // namespace calvenor::art
