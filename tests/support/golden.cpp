/*
 * Checks a deliverable's tools/list result against its golden JSON file under the source tree, or
 * rewrites that file when VELTRANE_UPDATE_GOLDEN is exactly "1".
 */
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace veltrane::test {

void expect_golden_tools(std::string_view deliverable, const Json& tools_list_result) {
    const std::string path =
        std::string(VELTRANE_SOURCE_DIR) + "/tests/golden/" + std::string(deliverable) + ".tools.json";
    const std::string actual = json_text::indented(tools_list_result) + "\n";
    // In update mode the file is rewritten and nothing is compared, so the check passes.
    if (const char* update = std::getenv("VELTRANE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    // ASSERT_TRUE returns from this function on failure, so a missing file skips the comparison.
    ASSERT_TRUE(in) << "missing golden file " << path << " (run with VELTRANE_UPDATE_GOLDEN=1 to create it)";
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), actual) << "tools/list differs from " << path;
}

}  // namespace veltrane::test
