/*
 * Defines the live-object counters of both observer classes, starting at zero.
 */
#include "PlatformTestSupport.h"

std::atomic<int> kivo::test::RecordingObserver::alive{0};
std::atomic<int> kivo::test::StrongOnlyObserver::alive{0};
