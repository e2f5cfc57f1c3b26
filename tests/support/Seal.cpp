// SPDX-License-Identifier: MIT
// Linked into every test program: GStreamer sealed off from what else the machine has, and the
// sanitizers' few suppressions, each for a named library.
#include <cstdlib>

namespace {

// Before main, so before any test starts GStreamer: the plugin folder holds only the plugins the
// program and its tests use, and the registry is the build's own (also sparing a scan per run).
// Variables the machine sets (a desktop's GST_PLUGIN_PATH, say) are overridden.
struct Seal {
    Seal() {
        setenv("GST_PLUGIN_SYSTEM_PATH_1_0", ORVELLE_TEST_GST_PLUGINS, 1);
        setenv("GST_PLUGIN_PATH_1_0", "", 1);
        setenv("GST_REGISTRY_1_0", ORVELLE_TEST_GST_REGISTRY, 1);
        unsetenv("GST_PLUGIN_FEATURE_RANK");
    }
} seal;

} // namespace

// LeakSanitizer: only one-time allocations of libraries that keep them until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // Fontconfig keeps its configuration until exit; Qt's offscreen fonts load it once.
    return "leak:libfontconfig.so\n";
}
