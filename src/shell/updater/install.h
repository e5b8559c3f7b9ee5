#pragma once
// Putting a verified package in place, the way this copy was installed.

#include <filesystem>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace halvane::updater {

// The self-contained image: the new bytes go to a temporary beside the image,
// with the image's mode, are synced and renamed over it, so the image is
// either the old one or the whole new one.
Status replace_image(const std::filesystem::path& verified, const std::filesystem::path& image);

// The system's package installer through `pkexec`, from an argument vector.
std::vector<std::string> installer_argv(const std::string& pkexec, const std::string& kind,
                                        const std::filesystem::path& package);
Status run_installer(const std::vector<std::string>& argv);

}  // namespace halvane::updater
