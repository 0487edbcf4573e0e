// A private X server for tests: Xvfb on the first free display number, with DISPLAY pointing at it
// for the life of the fixture, and a window that paints a known pattern over the whole screen.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zd::testing {

class Xvfb {
 public:
  explicit Xvfb(const std::string& geometry = "2560x1440x24") {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("could not start Xvfb");
    }
    // A server that neither starts nor ends must fail the test, not hold it until the runner's limit.
    std::string num;
    bool whole = false;
    auto until = std::chrono::steady_clock::now() + START_LIMIT;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) break;
      char c;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        whole = true;
        break;
      }
      num += c;
    }
    close(fds[0]);
    if (!whole || num.empty()) {
      stop();
      throw std::runtime_error("Xvfb gave no display number within " + std::to_string(START_LIMIT.count()) + " s");
    }
    display_ = ":" + num;
    const char* old = getenv("DISPLAY");
    if (old) old_ = old;
    had_old_ = old != nullptr;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (had_old_)
      setenv("DISPLAY", old_.c_str(), 1);
    else
      unsetenv("DISPLAY");
    stop();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }
  // The server dies at once, as a login screen's display does at login.
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  // SIGTERM, and SIGKILL when the server has not ended within STOP_LIMIT.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    auto until = std::chrono::steady_clock::now() + STOP_LIMIT;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "Xvfb (pid %d) had not ended %lld s after SIGTERM; killed\n", static_cast<int>(pid_),
                     static_cast<long long>(STOP_LIMIT.count()));
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
  static constexpr std::chrono::seconds START_LIMIT{60};
  static constexpr std::chrono::seconds STOP_LIMIT{10};
  pid_t pid_ = -1;
  std::string display_;
  std::string old_;
  bool had_old_ = false;
};

struct Rgb {
  unsigned r, g, b;
};

// A borderless window over the screen with four coloured quarters (red, green, blue, white from the
// top left, clockwise), repainted until it is dropped.
class Painter {
 public:
  static constexpr Rgb QUARTERS[4] = {{230, 30, 30}, {30, 200, 40}, {30, 40, 220}, {240, 240, 240}};

  Painter() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("no X display");
    int s = DefaultScreen(dpy_);
    w_ = DisplayWidth(dpy_, s);
    h_ = DisplayHeight(dpy_, s);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, s), 0, 0, w_, h_, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win_);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    paint();
  }
  ~Painter() {
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  static unsigned long pixel(Rgb c) { return (c.r << 16) | (c.g << 8) | c.b; }
  // Paints the quarters, and a marker of `marker` colour in the centre when given.
  void paint(const Rgb* marker = nullptr) {
    int hw = w_ / 2, hh = h_ / 2;
    const int xs[4] = {0, hw, hw, 0}, ys[4] = {0, 0, hh, hh};
    for (int i = 0; i < 4; ++i) {
      XSetForeground(dpy_, gc_, pixel(QUARTERS[i]));
      XFillRectangle(dpy_, win_, gc_, xs[i], ys[i], hw, hh);
    }
    if (marker) {
      XSetForeground(dpy_, gc_, pixel(*marker));
      XFillRectangle(dpy_, win_, gc_, hw - w_ / 8, hh - h_ / 8, w_ / 4, h_ / 4);
    }
    XSync(dpy_, False);
  }
  // One rectangle of one colour.
  void fill(Rgb c, int x, int y, int w, int h) {
    XSetForeground(dpy_, gc_, pixel(c));
    XFillRectangle(dpy_, win_, gc_, x, y, w, h);
    XSync(dpy_, False);
  }
  Window window() const { return win_; }
  ::Display* dpy() const { return dpy_; }
  int width() const { return w_; }
  int height() const { return h_; }

 private:
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  GC gc_ = nullptr;
  int w_ = 0, h_ = 0;
};

// Keeps the screen changing: a patch in the middle of the top left quarter in two colours in turn,
// every `period`, from a thread of its own, until dropped. Nothing else may use the painter meanwhile.
class Scribbler {
 public:
  explicit Scribbler(Painter& p, std::chrono::milliseconds period = std::chrono::milliseconds(10))
      : thread_([this, &p, period] {
          for (int i = 0; !stop_; ++i) {
            p.fill(i % 2 ? Rgb{250, 200, 0} : Rgb{0, 200, 250}, p.width() / 8, p.height() / 8, 64, 64);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Scribbler() {
    stop_ = true;
    thread_.join();
  }
  Scribbler(const Scribbler&) = delete;
  Scribbler& operator=(const Scribbler&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zd::testing
