// The SVG plot: every DOF as one path over time, with axes, ticks, a legend
// and, for buffered data, dashed lines where a buffering period begins. The
// tracker's positions and angles, whose ranges differ by about three, get a
// panel and a value axis each.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "text.h"

namespace taketool {
namespace {

constexpr double kWidth = 1000.0;
constexpr double kLeft = 90.0;
constexpr double kRight = 170.0;  // room for the legend
constexpr double kTop = 60.0;
constexpr double kBottom = 60.0;
constexpr double kMinPlotHeight = 480.0;
constexpr double kMinPanelHeight = 240.0;  // each of two panels
constexpr double kPanelGap = 50.0;         // room for the upper panel's time ticks
constexpr int kTrackerDofs = 6;            // DOFs 0-2 positions, 3-5 angles
constexpr double kLegendRow = 18.0;
constexpr double kInset = 12.0;  // keeps traces off the frame
constexpr int kTicks = 6;

// The value axes with their units: the device does not name its position
// unit; the angles are degrees.
const char* const kPositionLabel = "position (device units)";
const char* const kAngleLabel = "angle (degrees)";
const char* const kValueLabel = "value (device units)";

const char* const kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

std::string number(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string colour(std::size_t index) {
  constexpr std::size_t kNamed = sizeof kPalette / sizeof kPalette[0];
  if (index < kNamed) return kPalette[index];
  // Beyond the palette, hues a golden angle apart stay distinct.
  const double hue = std::fmod(static_cast<double>(index) * 137.508, 360.0);
  return "hsl(" + number(hue, 0) + ",65%,40%)";
}

// Text for XML: markup characters escaped, control bytes and broken UTF-8
// replaced, so that any header text gives a well-formed document.
std::string xmlText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const std::size_t length = utf8Length(text, i);
      if (length > 0) {
        out.append(text, i, length);
        i += length - 1;
      } else {
        out += '?';
      }
    }
  }
  return out;
}

// An axis with round tick steps of 1, 2 or 5 times a power of ten.
struct Axis {
  double lo = 0.0;
  double hi = 1.0;
  double step = 0.2;
  int decimals = 1;
  double firstTick = 0.0;  // in steps
  double lastTick = 5.0;

  // Widened to whole steps, for values.
  static Axis around(double lo, double hi) {
    Axis axis = stepped(lo, hi);
    axis.lo = std::floor(axis.lo / axis.step) * axis.step;
    axis.hi = std::ceil(axis.hi / axis.step) * axis.step;
    axis.firstTick = std::round(axis.lo / axis.step);
    axis.lastTick = std::round(axis.hi / axis.step);
    return axis;
  }
  // Ending at the data, with the ticks that fall inside, for time.
  static Axis exact(double lo, double hi) {
    Axis axis = stepped(lo, hi);
    axis.firstTick = std::ceil(axis.lo / axis.step - 1e-9);
    axis.lastTick = std::floor(axis.hi / axis.step + 1e-9);
    return axis;
  }
  int tickCount() const { return static_cast<int>(std::lround(lastTick - firstTick)); }
  // From whole multiples of the step, so that the zero tick is exactly 0, not -0.0.
  double tick(int i) const { return (firstTick + i) * step; }

 private:
  static Axis stepped(double lo, double hi) {
    if (!(hi > lo)) {
      const double pad = std::max(1.0, std::fabs(lo) * 0.1);
      lo -= pad;
      hi += pad;
    }
    Axis axis;
    axis.lo = lo;
    axis.hi = hi;
    const double raw = (hi - lo) / kTicks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    // Rounded to the nearest of 1, 2, 5 and 10, so that about kTicks ticks fill the range.
    axis.step = (fraction < 1.5 ? 1.0 : fraction < 3.0 ? 2.0 : fraction < 7.0 ? 5.0 : 10.0) *
                power;
    axis.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(axis.step) + 1e-9)));
    return axis;
  }
};

// One value axis and the DOFs drawn against it.
struct Panel {
  std::string label;
  std::vector<std::size_t> shown;  // columns of the DOFs, in `TakeFile::dofs`
  std::size_t firstColour = 0;     // colours run on across panels
  Axis y;
  double top = kTop;
  double height = kMinPlotHeight;
  double plotY(double v) const {
    return top + height - kInset - (v - y.lo) / (y.hi - y.lo) * (height - 2 * kInset);
  }
  double bottom() const { return top + height; }
};

struct Frame {
  Axis x;
  std::vector<Panel> panels;
  double plotX(double t) const {
    return kLeft + kInset + (t - x.lo) / (x.hi - x.lo) * (plotWidth() - 2 * kInset);
  }
  static double plotWidth() { return kWidth - kLeft - kRight; }
  double top() const { return panels.front().top; }
  double bottom() const { return panels.back().bottom(); }
};

bool plottable(const Sample& sample) {
  return std::isfinite(sample.time) && std::isfinite(sample.value);
}

void writeAxes(const Frame& frame, const Panel& panel, std::ostream& out) {
  const double bottom = panel.bottom();
  const double right = kLeft + Frame::plotWidth();
  out << "<rect class=\"panel\" x=\"" << kLeft << "\" y=\"" << panel.top << "\" width=\""
      << Frame::plotWidth() << "\" height=\"" << panel.height
      << "\" fill=\"none\" stroke=\"#000\"/>\n";
  for (int i = 0; i <= frame.x.tickCount(); ++i) {
    const double t = frame.x.tick(i);
    const std::string px = number(frame.plotX(t), 2);
    out << "<line class=\"xtick\" x1=\"" << px << "\" y1=\"" << bottom << "\" x2=\"" << px
        << "\" y2=\"" << bottom + 5 << "\" stroke=\"#000\"/>\n"
        << "<text x=\"" << px << "\" y=\"" << bottom + 20
        << "\" text-anchor=\"middle\" class=\"tick\">" << number(t, frame.x.decimals)
        << "</text>\n";
  }
  for (int i = 0; i <= panel.y.tickCount(); ++i) {
    const double v = panel.y.tick(i);
    const std::string py = number(panel.plotY(v), 2);
    out << "<line x1=\"" << kLeft - 5 << "\" y1=\"" << py << "\" x2=\"" << right << "\" y2=\""
        << py << "\" stroke=\"#ddd\"/>\n"
        << "<text x=\"" << kLeft - 8 << "\" y=\"" << py
        << "\" text-anchor=\"end\" dominant-baseline=\"middle\" class=\"tick\">"
        << number(v, panel.y.decimals) << "</text>\n";
  }
  const double middle = panel.top + panel.height / 2;
  out << "<text x=\"20\" y=\"" << middle << "\" transform=\"rotate(-90 20 " << middle
      << ")\" text-anchor=\"middle\" class=\"label\">" << panel.label << "</text>\n";
}

void writeTimeLabel(const Frame& frame, std::ostream& out) {
  out << "<text x=\"" << kLeft + Frame::plotWidth() / 2 << "\" y=\"" << frame.bottom() + 45
      << "\" text-anchor=\"middle\" class=\"label\">time (s)</text>\n";
}

// Dashed lines at the earliest time of every buffering period after the first.
void writePeriodBreaks(const TakeFile& file, const Frame& frame, std::ostream& out) {
  std::map<int, double> starts;
  for (const Sample& sample : file.samples) {
    if (!plottable(sample)) continue;
    auto [entry, fresh] = starts.try_emplace(sample.key, sample.time);
    if (!fresh) entry->second = std::min(entry->second, static_cast<double>(sample.time));
  }
  bool first = true;
  for (const auto& [period, start] : starts) {
    if (first) {
      first = false;
      continue;
    }
    const std::string px = number(frame.plotX(start), 2);
    out << "<line class=\"period\" x1=\"" << px << "\" y1=\"" << frame.top() << "\" x2=\"" << px
        << "\" y2=\"" << frame.bottom()
        << "\" stroke=\"#888\" stroke-dasharray=\"6 4\"/>\n"
        << "<text x=\"" << px << "\" y=\"" << frame.top() - 6
        << "\" text-anchor=\"middle\" class=\"tick\">period " << period << "</text>\n";
  }
}

// A DOF's trace: one path that breaks where a new period begins or a point
// cannot be drawn; pieces of a single point are drawn as dots.
struct Trace {
  std::string path;
  std::vector<std::string> dots;  // "cx" and "cy" attributes
};

// Builds a trace piece by piece. Within one pixel column only the first,
// lowest, highest and last points are kept: the drawing looks the same, and
// a long take stays a picture that opens at once.
class TraceBuilder {
 public:
  void add(double x, double y) {
    const long column = std::lround(x);
    if (inColumn_ > 0 && column != column_) flushColumn();
    const Point point{x, y, sequence_++};
    if (inColumn_ == 0) {
      column_ = column;
      first_ = low_ = high_ = point;
    }
    if (y < low_.y) low_ = point;
    if (y > high_.y) high_ = point;
    last_ = point;
    ++inColumn_;
    ++inPiece_;
  }
  void closePiece() {
    flushColumn();
    if (inPiece_ == 1) trace_.dots.push_back("cx=\"" + lastX_ + "\" cy=\"" + lastY_ + "\"");
    inPiece_ = 0;
    pieceDrawn_ = false;
  }
  Trace finish() {
    closePiece();
    return std::move(trace_);
  }

 private:
  struct Point {
    double x;
    double y;
    std::size_t sequence;
  };

  void flushColumn() {
    if (inColumn_ == 0) return;
    std::vector<Point> kept = {first_, low_, high_, last_};
    std::sort(kept.begin(), kept.end(),
              [](const Point& a, const Point& b) { return a.sequence < b.sequence; });
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i == 0 || kept[i].sequence != kept[i - 1].sequence) draw(kept[i]);
    }
    inColumn_ = 0;
  }
  void draw(const Point& point) {
    lastX_ = number(point.x, 2);
    lastY_ = number(point.y, 2);
    trace_.path += pieceDrawn_ ? " L" : (trace_.path.empty() ? "M" : " M");
    trace_.path += lastX_ + ',' + lastY_;
    pieceDrawn_ = true;
  }

  Trace trace_;
  long column_ = 0;
  Point first_{}, low_{}, high_{}, last_{};
  std::size_t sequence_ = 0;
  std::size_t inColumn_ = 0;
  std::size_t inPiece_ = 0;
  bool pieceDrawn_ = false;
  std::string lastX_;
  std::string lastY_;
};

Trace traceOf(const TakeFile& file, int dof, const Frame& frame, const Panel& panel) {
  const bool breakOnKey = file.kind == FileKind::Buffered;
  TraceBuilder builder;
  int key = 0;
  for (const Sample& sample : file.samples) {
    if (sample.dof != dof) continue;
    if (!plottable(sample) || (breakOnKey && sample.key != key)) builder.closePiece();
    key = sample.key;
    if (plottable(sample)) builder.add(frame.plotX(sample.time), panel.plotY(sample.value));
  }
  return builder.finish();
}

void writeTraces(const TakeFile& file, const Frame& frame, const Panel& panel, std::ostream& out) {
  for (std::size_t i = 0; i < panel.shown.size(); ++i) {
    const int dof = file.dofs[panel.shown[i]];
    const std::string stroke = colour(panel.firstColour + i);
    const Trace trace = traceOf(file, dof, frame, panel);
    out << "<path class=\"trace\" data-dof=\"" << dof << "\" fill=\"none\" stroke=\"" << stroke
        << "\" stroke-width=\"2\" stroke-linejoin=\"round\" d=\"" << trace.path << "\"/>\n";
    for (const std::string& dot : trace.dots) {
      out << "<circle " << dot << " r=\"3\" fill=\"" << stroke << "\"/>\n";
    }
  }
}

// A DOF by its name where it has one: "x (DOF 0)", else "DOF 0".
std::string legendText(const DofNames& names, int dof) {
  const std::string number = "DOF " + std::to_string(dof);
  const std::string* name = dofName(names, dof);
  return name ? xmlText(*name) + " (" + number + ")" : number;
}

void writeLegend(const TakeFile& file, const DofNames& names, const Panel& panel, std::ostream& out) {
  const double x = kWidth - kRight + 20;
  for (std::size_t i = 0; i < panel.shown.size(); ++i) {
    const double y = panel.top + 10 + static_cast<double>(i) * kLegendRow;
    out << "<line x1=\"" << x << "\" y1=\"" << y << "\" x2=\"" << x + 24 << "\" y2=\"" << y
        << "\" stroke=\"" << colour(panel.firstColour + i) << "\" stroke-width=\"3\"/>\n"
        << "<text x=\"" << x + 30 << "\" y=\"" << y
        << "\" dominant-baseline=\"middle\" class=\"legend\">" << legendText(names, file.dofs[panel.shown[i]])
        << "</text>\n";
  }
}

// A take of six DOFs, or buffered data of DOFs within 0-5, is the tracker's:
// positions and angles get a panel each. Any other file keeps one value axis.
bool trackerLayout(const TakeFile& file) {
  if (file.kind == FileKind::Take) return file.numDofs == kTrackerDofs;
  return !file.dofs.empty() && file.dofs.back() < kTrackerDofs;
}

// The panels with something to draw, stacked, each with its own value range;
// an empty plot keeps one empty panel.
std::vector<Panel> panelsOf(const TakeFile& file, const std::vector<bool>& hasPoints) {
  std::vector<Panel> panels;
  if (trackerLayout(file)) {
    panels = {Panel{kPositionLabel, {}, 0, {}, kTop, kMinPanelHeight},
              Panel{kAngleLabel, {}, 0, {}, kTop, kMinPanelHeight}};
  } else {
    panels = {Panel{kValueLabel, {}, 0, {}, kTop, kMinPlotHeight}};
  }
  for (std::size_t i = 0; i < hasPoints.size(); ++i) {
    const bool angle = panels.size() == 2 && file.dofs[i] >= kTrackerDofs / 2;
    if (hasPoints[i]) panels[angle ? 1 : 0].shown.push_back(i);
  }
  if (panels.size() == 2) {
    std::erase_if(panels, [](const Panel& panel) { return panel.shown.empty(); });
    if (panels.size() == 1) panels[0].height = kMinPlotHeight;
    if (panels.empty()) panels = {Panel{kValueLabel, {}, 0, {}, kTop, kMinPlotHeight}};
  }
  double top = kTop;
  std::size_t colours = 0;
  for (Panel& panel : panels) {
    panel.top = top;
    panel.height = std::max(panel.height, static_cast<double>(panel.shown.size()) * kLegendRow + 20);
    panel.firstColour = colours;
    colours += panel.shown.size();
    top += panel.height + kPanelGap;
  }
  return panels;
}

// Each panel's value axis around the values of its own DOFs.
void fitValueAxes(const TakeFile& file, std::vector<Panel>& panels) {
  for (Panel& panel : panels) {
    double lo = INFINITY, hi = -INFINITY;
    for (const Sample& sample : file.samples) {
      const std::size_t column = dofColumn(file, sample.dof);
      if (!plottable(sample) ||
          std::find(panel.shown.begin(), panel.shown.end(), column) == panel.shown.end()) {
        continue;
      }
      lo = std::min(lo, static_cast<double>(sample.value));
      hi = std::max(hi, static_cast<double>(sample.value));
    }
    if (!panel.shown.empty()) panel.y = Axis::around(lo, hi);
  }
}

std::string title(const TakeFile& file, const std::string& name) {
  if (file.kind == FileKind::Buffered) return "Buffered data " + name;
  return "Scene " + file.scene + ", driver " + file.driver;
}

}  // namespace

std::size_t writePlot(const TakeFile& file, const std::string& name, const DofNames& names, std::ostream& out) {
  std::vector<bool> hasPoints(file.dofs.size(), false);
  double tLo = INFINITY, tHi = -INFINITY;
  for (const Sample& sample : file.samples) {
    if (!plottable(sample)) continue;
    hasPoints[dofColumn(file, sample.dof)] = true;
    tLo = std::min(tLo, static_cast<double>(sample.time));
    tHi = std::max(tHi, static_cast<double>(sample.time));
  }
  const bool any = std::find(hasPoints.begin(), hasPoints.end(), true) != hasPoints.end();

  Frame frame;
  frame.panels = panelsOf(file, hasPoints);
  fitValueAxes(file, frame.panels);
  if (any) frame.x = Axis::exact(tLo, tHi);
  const double height = frame.bottom() + kBottom;

  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
      << height << "\" viewBox=\"0 0 " << kWidth << ' ' << height << "\">\n"
      << "<style>text{font-family:sans-serif;font-size:12px}.title{font-size:16px}"
         ".label{font-size:13px}</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n"
      << "<text x=\"" << kWidth / 2 << "\" y=\"30\" text-anchor=\"middle\" class=\"title\">"
      << xmlText(title(file, name)) << "</text>\n";
  for (const Panel& panel : frame.panels) writeAxes(frame, panel, out);
  writeTimeLabel(frame, out);
  if (!any) {
    out << "<text x=\"" << kLeft + Frame::plotWidth() / 2 << "\" y=\""
        << (frame.top() + frame.bottom()) / 2 << "\" text-anchor=\"middle\">no samples</text>\n";
  }
  if (file.kind == FileKind::Buffered) writePeriodBreaks(file, frame, out);
  for (const Panel& panel : frame.panels) {
    writeTraces(file, frame, panel, out);
    writeLegend(file, names, panel, out);
  }
  out << "</svg>\n";
  return static_cast<std::size_t>(std::count(hasPoints.begin(), hasPoints.end(), true));
}

}  // namespace taketool
