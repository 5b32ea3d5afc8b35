// A core over a fresh data and cache folder, and small writers for backup batches.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "jobs/backup_store.h"
#include "quillmark/core.h"
#include "service/core.h"
#include "base/time_format.h"
#include "support/temp_dir.h"

namespace qm::test {

namespace fs = std::filesystem;

inline std::int64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

struct CoreFixture {
  explicit CoreFixture(CoreEngines engines = {}, std::string cache = {}) {
    auto made = core_new(CoreSetup{(dir / "data").string(),
                                   cache.empty() ? (dir / "cache").string() : cache,
                                   {},
                                   {},
                                   std::move(engines)});
    EXPECT_TRUE(made.ok()) << made.error().message;
    if (made.ok()) core = std::move(made).value();
  }
  ~CoreFixture() {
    if (core) core_exit_work(*core);
  }

  // A batch folder with a manifest created at `created_at` holding `entries`.
  fs::path write_batch(const std::string& batch_id, std::int64_t created_at,
                       std::vector<BackupEntry> entries = {}) {
    fs::create_directories(backup_batch_dir(core->backups, batch_id));
    Manifest m{batch_id, created_at, std::move(entries)};
    EXPECT_TRUE(write_manifest(core->backups, m).ok());
    return backup_batch_dir(core->backups, batch_id);
  }

  TempDir dir;
  SharedCore core;
};

// Sets a file's or folder's modification time to `ms` (Unix ms).
inline void set_mtime(const fs::path& p, std::int64_t ms) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
  tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

}  // namespace qm::test
