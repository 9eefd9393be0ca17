// Child processes and a private X server for the window's display tests; the helpers
// themselves are shared with the other window tests in tests/support.
#pragma once

#include "support/ChildProcess.h"

namespace windowtest {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::OnPath;
using testsupport::ReadAll;
using testsupport::Shell;
using testsupport::StartXvfb;
using testsupport::WaitFor;
using testsupport::WaitForWindowManager;

}  // namespace windowtest
