#include "tests/support/zip_writer.h"

#include <stdexcept>

#include <zip.h>

namespace pendrel::test {

void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open " + path.string());
  for (const auto& e : entries) {
    zip_source_t* src = e.from.empty() ? zip_source_buffer(z, e.content.data(), e.content.size(), 0)
                                       : zip_source_file(z, e.from.c_str(), 0, -1);
    const zip_int64_t idx = src ? zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW) : -1;
    if (idx < 0 || zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0,
                                                    ZIP_OPSYS_UNIX,
                                                    static_cast<zip_uint32_t>(e.mode) << 16) != 0 ||
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx),
                                 e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0) {
      std::string why = zip_strerror(z);
      zip_discard(z);
      throw std::runtime_error("zip entry " + e.name + ": " + why);
    }
  }
  if (zip_close(z) != 0) {
    std::string why = zip_strerror(z);
    zip_discard(z);
    throw std::runtime_error("zip_close: " + why);
  }
}

}  // namespace pendrel::test
