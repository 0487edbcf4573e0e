// A test suite with an X server of its own and GTK started on it, on the test's thread, which is
// then the main thread.
#pragma once
#include <gtest/gtest.h>

#include "shell/gtk/gtk_app.h"
#include "xvfb.h"

namespace zd::testing {

class GtkDisplaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb("800x600x24");
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(shell::gtk::init(argc, argv));
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

 private:
  static inline Xvfb* xvfb_ = nullptr;
};

}  // namespace zd::testing
