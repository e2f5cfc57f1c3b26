// SPDX-License-Identifier: MIT
// Linked into every test program: GStreamer sealed off from what else the machine has, and the
// sanitizers' few suppressions, each for a library built without them or one of its functions.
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

// ThreadSanitizer keeps the longest history of each thread's accesses: with the default, the
// earlier access of a race is often lost in a short test process ("failed to restore the
// stack"), and a suppression by function name cannot match what it never sees.
extern "C" const char* __tsan_default_options() {
    return "history_size=7";
}

// ThreadSanitizer: only reports inside libraries built without it, whose own locking it cannot
// see. A race: line matches any frame of either access, and a frame of ours records the library
// that called it, so a library is named here only when it calls nothing of ours on the
// streaming or window threads; the rest are named by their own functions. Threads that a
// library starts are not matched, so our appsink and appsrc callbacks stay checked.
extern "C" const char* __tsan_default_suppressions() {
    return
        // GLib: GMutex and GCond are futexes, so hand-offs through its thread pool are unseen.
        "race:libglib-2.0.so.0\n"
        // GStreamer's core (task names, its poll's sockets). It also calls our bus handler and
        // frame release directly, which this leaves unchecked; appsink and appsrc do not.
        "race:libgstreamer-1.0.so.0\n"
        // PipeWire's client protocol, on the threads of the PipeWire plugin.
        "race:libpipewire-module-protocol-native.so\n"
        // Qt's image scaling on its thread pool; our widgets are driven from Qt Widgets.
        "race:libQt6Gui.so.6\n"
        // Qt Test's watchdog thread.
        "race:libQt6Test.so.6\n"
        // Qt Core calls every slot of ours, so only its thread pool's own parts: the task
        // objects and queue handed to a pooled thread, and the pool's and the watchdog's wait
        // conditions.
        "race:QRunnable::create\n"
        "race:QThreadPoolPrivate\n"
        "race:QWaitCondition\n"
        // Qt Core's posted-event list, which a device monitor's thread adds to through the
        // window's news callback while the window thread posts its own; Qt's mutex there is a
        // futex. Besides that post, the callback does nothing but an atomic exchange.
        "race:TellListChanged\n";
}
