#pragma once
// The database's schema history, embedded in the program at build time.
#include <cv/sql/migrate.hpp>

#include <span>
#include <string_view>

namespace cv::db::setup {

// The embedded migrations, in version order; the scripts are byte-exact.
std::span<const cv::sql::Migration> migrator();
inline constexpr std::string_view kMigrationsTable = "_cv_migrations";

}  // namespace cv::db::setup
