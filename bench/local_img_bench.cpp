// /local-img thumbnails against the codecs alone, in the same run: a 4000 x 3000 JPEG
// photo and a 2000 x 1000 RGBA PNG, each read from disk and answered by the endpoint's
// answer (read, bound check, decode, triangle scaling to 800 wide, encode), against stb's
// decode, resize and encode called directly on the same bytes in memory.
#include <benchmark/benchmark.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pendrel/app/local_image.h"
#include "pendrel/platform/file_read.h"
#include "pendrel/platform/image_codec.h"

namespace {

void Append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// A photo-like image: smooth gradients with some noise, so JPEG and PNG sizes are realistic.
std::vector<unsigned char> Picture(int w, int h, bool alpha) {
  std::mt19937 rng(3);
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<unsigned char>((x * 255 / w + rng() % 16) & 0xff);
      p[1] = static_cast<unsigned char>((y * 255 / h + rng() % 16) & 0xff);
      p[2] = static_cast<unsigned char>(((x + y) % 256));
      p[3] = alpha ? static_cast<unsigned char>(128 + (x % 128)) : 255;
    }
  }
  return px;
}

struct Sample {
  std::string path;
  std::string bytes;
  bool alpha;
};

const Sample& Photo() {
  static Sample s = [] {
    auto px = Picture(4000, 3000, false);
    Sample out{(std::filesystem::temp_directory_path() / "pendrel_bench_photo.jpg").string(), {}, false};
    stbi_write_jpg_to_func(&Append, &out.bytes, 4000, 3000, 4, px.data(), 90);
    std::ofstream(out.path, std::ios::binary) << out.bytes;
    return out;
  }();
  return s;
}

const Sample& Alpha() {
  static Sample s = [] {
    auto px = Picture(2000, 1000, true);
    Sample out{(std::filesystem::temp_directory_path() / "pendrel_bench_alpha.png").string(), {}, true};
    out.bytes = pendrel::platform::EncodePNG(px.data(), 2000, 1000);
    std::ofstream(out.path, std::ios::binary) << out.bytes;
    return out;
  }();
  return s;
}

void Endpoint(benchmark::State& state, const Sample& s) {
  const std::string type = s.alpha ? "image/png" : "image/jpeg";
  for (auto _ : state) {
    auto got = pendrel::platform::ReadRegularFile(s.path, pendrel::app::kLocalImageMaxBytes);
    auto r = pendrel::app::LocalImageAnswer(std::move(got.data), got.size, s.alpha ? ".png" : ".jpg", type, false);
    benchmark::DoNotOptimize(r.body.data());
  }
}

void StbAlone(benchmark::State& state, const Sample& s) {
  for (auto _ : state) {
    int w = 0, h = 0, comp = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(s.bytes.data()),
                                              static_cast<int>(s.bytes.size()), &w, &h, &comp, 4);
    const int nh = h * 800 / w;
    std::vector<unsigned char> out(static_cast<std::size_t>(800) * nh * 4);
    stbir_resize_uint8_generic(px, w, h, 0, out.data(), 800, nh, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                               STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    std::string enc;
    if (s.alpha) {
      stbi_write_png_to_func(&Append, &enc, 800, nh, 4, out.data(), 800 * 4);
    } else {
      stbi_write_jpg_to_func(&Append, &enc, 800, nh, 4, out.data(), 85);
    }
    stbi_image_free(px);
    benchmark::DoNotOptimize(enc.data());
  }
}

BENCHMARK_CAPTURE(Endpoint, jpeg_4000x3000, Photo())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StbAlone, jpeg_4000x3000, Photo())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Endpoint, png_rgba_2000x1000, Alpha())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StbAlone, png_rgba_2000x1000, Alpha())->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
