// Field-by-field comparison of two configuration records, so that a failure names the field.
#pragma once

#include <gtest/gtest.h>

#include "config/config.h"

namespace qm::config {

inline void ExpectSameConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.MetricsPath, want.MetricsPath);
  EXPECT_EQ(got.Logging.Level, want.Logging.Level);
  EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath);
  EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize);
  EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge);
}

}  // namespace qm::config
