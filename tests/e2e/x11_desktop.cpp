// gtest first: the Xlib macros of our header (None, Bool) break it.
#include <gtest/gtest.h>

#include "tests/e2e/x11_desktop.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "test_paths.h"

namespace pendrel::e2e {
namespace {

// The channel of pixel under mask, scaled to 8 bits.
unsigned char Channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

bool Drawn(Display* display, Window window) {
  // Text and frames give several colours. A window not painted yet shows what lies below
  // it (its background is left unset, against flicker): the program's dark page. Our
  // menus and boxes have the desktop theme's light background.
  constexpr std::size_t kColours = 4;
  constexpr int kStep = 2;
  constexpr unsigned char kLight = 0xc0;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) return false;
  const auto destroy = [](XImage* image) { XDestroyImage(image); };  // a macro of Xutil
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(display, window, 0, 0, static_cast<unsigned>(attrs.width),
                static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap),
      destroy);
  if (image == nullptr) return false;
  std::set<unsigned long> colours;
  std::size_t light = 0, all = 0;
  for (int y = 0; y < attrs.height; y += kStep) {
    for (int x = 0; x < attrs.width; x += kStep) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      if (colours.size() < kColours) colours.insert(pixel);
      ++all;
      if (Channel(pixel, image->red_mask) > kLight && Channel(pixel, image->green_mask) > kLight &&
          Channel(pixel, image->blue_mask) > kLight) {
        ++light;
      }
    }
  }
  return colours.size() >= kColours && light * 2 > all;
}

void SaveDisplayPng(Display* display, const std::filesystem::path& file) {
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  const auto destroy = [](XImage* image) { XDestroyImage(image); };  // a macro of Xutil
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                static_cast<unsigned>(height), AllPlanes, ZPixmap),
      destroy);
  ASSERT_NE(image, nullptr) << "the display gave no picture";
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  std::size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      rgb[at++] = Channel(pixel, image->red_mask);
      rgb[at++] = Channel(pixel, image->green_mask);
      rgb[at++] = Channel(pixel, image->blue_mask);
    }
  }
  ASSERT_NE(stbi_write_png(file.c_str(), width, height, 3, rgb.data(), width * 3), 0)
      << "cannot write " << file;
}

void KeepDisplayScreenshot(Display* display, const std::filesystem::path& temp,
                           const std::string& name) {
  const std::filesystem::path file = temp / name;
  ASSERT_NO_FATAL_FAILURE(SaveDisplayPng(display, file));
  const char* env = std::getenv("PENDREL_E2E_SCREENSHOT_DIR");
  const std::filesystem::path dir = env != nullptr && *env != '\0'
                                        ? std::filesystem::path(env)
                                        : std::filesystem::path(E2E_ARTIFACT_DIR);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(file, dir / name, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace pendrel::e2e
