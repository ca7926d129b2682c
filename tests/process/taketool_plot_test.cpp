// take-tool plot: the SVG is a well-formed document with one trace per DOF
// that has samples, inside the picture, with axes, legend and title.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tests/taketool_files.h"

namespace {

using namespace taketoolfiles;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Runs take-tool's plot command on small input files built in a temporary directory and checks the
// SVG text that comes back. plot() runs the tool, makes the checks that hold for every successful
// picture and hands the document to parseSvg(), which flattens it into a list of start tags. The
// tests pick elements from that list by name, read attributes and path points out of the tags, and
// search the raw text for labels. Tests that need an error exit or extra options call takeTool()
// directly. No state passes between tests, since each run gets a directory of its own.
struct Element {
  std::string name;
  std::string tag;  // the whole start tag
};

// A small checker: balanced elements under one root, quoted attribute values,
// no stray '<' or '&' in text. Returns the elements in document order.
std::vector<Element> parseSvg(const std::string& doc) {
  std::vector<Element> elements;
  // Names of the elements still open, innermost last; an end tag must match the last one.
  std::vector<std::string> open;
  std::size_t roots = 0;
  std::size_t pos = 0;
  // Accepts only the four named entities, so a numeric reference such as &#38; counts as a
  // failure. Six characters are enough to hold "&quot;", the longest of them.
  const auto checkText = [&](const std::string& text) {
    for (std::size_t i = text.find('&'); i != std::string::npos; i = text.find('&', i + 1)) {
      const std::string rest = text.substr(i, 6);
      EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") ||
                  rest.starts_with("&gt;") || rest.starts_with("&quot;"))
          << "bare & in " << text;
    }
  };
  while (pos < doc.size()) {
    const std::size_t lt = doc.find('<', pos);
    // With no '<' left, lt is npos and the length far exceeds the document; substr cuts it at the
    // end, so trailing text is checked before the loop stops.
    checkText(doc.substr(pos, lt - pos));
    if (lt == std::string::npos) break;
    const std::size_t gt = doc.find('>', lt);
    if (gt == std::string::npos) {
      ADD_FAILURE() << "unclosed tag at " << lt;
      break;
    }
    const std::string tag = doc.substr(lt, gt - lt + 1);
    // A stray '<' in text shows up here: in "a < b</text>" the tag found is "< b</text>", with a
    // second '<' inside.
    EXPECT_EQ(tag.find('<', 1), std::string::npos) << tag;
    // A raw '>' within a quoted value would end the tag early and leave an odd number of quotes.
    EXPECT_EQ(std::count(tag.begin(), tag.end(), '"') % 2, 0) << tag;
    if (tag[1] == '/') {
      // Drops "</" and ">": "</text>" has 7 characters, so 4 are taken from index 2.
      const std::string name = tag.substr(2, tag.size() - 3);
      if (open.empty() || open.back() != name) {
        ADD_FAILURE() << "unbalanced " << tag;
        // After a mismatch the stack no longer says what is open, so parsing stops and the
        // elements found so far are returned.
        break;
      }
      open.pop_back();
    } else {
      const std::string name = tag.substr(1, tag.find_first_of(" />", 1) - 1);
      // An element started while nothing is open is a root. A second one after the first has
      // closed is counted too, and fails the check at the end.
      if (open.empty()) ++roots;
      elements.push_back({name, tag});
      checkText(tag);
      // A self-closing tag has '/' just before '>' and gets no end tag, so it must not go on the
      // stack.
      if (tag[tag.size() - 2] != '/') open.push_back(name);
    }
    pos = gt + 1;
  }
  EXPECT_TRUE(open.empty()) << "unclosed " << (open.empty() ? "" : open.back());
  EXPECT_EQ(roots, 1u);
  return elements;
}

// The space before the name and the =" after it keep "width" from matching inside
// stroke-width="2". A missing attribute gives "", the same as an empty one.
std::string attribute(const std::string& tag, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const auto at = tag.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return tag.substr(start, tag.find('"', start) - start);
}

// Returns copies in document order, so the result stays usable when the list it came from was a
// temporary.
std::vector<Element> named(const std::vector<Element>& elements, const std::string& name) {
  std::vector<Element> found;
  for (const Element& e : elements) {
    if (e.name == name) found.push_back(e);
  }
  return found;
}

// The points of a path's data: "M" and "L" steps of "x,y" pairs.
std::vector<std::pair<double, double>> points(const std::string& data) {
  std::vector<std::pair<double, double>> found;
  for (std::size_t i = 0; i < data.size();) {
    // Moves and lines are treated alike here; tests that care about breaks count the "M"s with
    // countOf().
    if (data[i] == 'M' || data[i] == 'L' || data[i] == ' ') {
      ++i;
      continue;
    }
    char* end = nullptr;
    // For "M10,20 L30.5,40" the first number read is 10 and end points at the comma; the pairs
    // found are (10, 20) and (30.5, 40).
    const double x = std::strtod(data.c_str() + i, &end);
    if (*end != ',') {
      ADD_FAILURE() << "no x,y pair at " << i << " in " << data;
      // The index moves on only after a whole pair, so continuing from here would meet the same
      // text forever.
      break;
    }
    const double y = std::strtod(end + 1, &end);
    found.emplace_back(x, y);
    i = static_cast<std::size_t>(end - data.c_str());
  }
  return found;
}

// Every coordinate pair of a path's data lies inside the picture.
void expectInside(const std::string& data, double width, double height) {
  const auto pairs = points(data);
  for (const auto& [x, y] : pairs) {
    // A NaN coordinate fails as well, because every comparison with it is false.
    EXPECT_TRUE(x >= 0 && x <= width && y >= 0 && y <= height) << x << "," << y;
  }
  // Without this, a path with no points would pass, the loop having checked nothing.
  EXPECT_FALSE(pairs.empty()) << data;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Plot {
  std::string svg;
  std::vector<Element> elements;
};

// The input's name is a parameter because it shows up in the tool's message and in the title of
// buffered data. Failed checks here do not stop the calling test, so callers assert the element
// count before they index.
Plot plot(const std::string& input, const std::string& name = "in.take") {
  TempDir dir;
  writeFile(dir.file(name), input);
  // File names are relative to the directory passed along, which keeps the temporary path out of
  // the expected message.
  const auto result = takeTool({"plot", name, "out.svg"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  Plot p;
  p.svg = readFile(dir.file("out.svg"));
  EXPECT_TRUE(p.svg.starts_with("<svg ")) << p.svg.substr(0, 80);
  EXPECT_TRUE(p.svg.ends_with("</svg>\n"));
  p.elements = parseSvg(p.svg);
  // It says what it wrote: as many DOFs as the picture has traces.
  const std::size_t traces = countOf(p.svg, "class=\"trace\"");
  EXPECT_EQ(result.out, name + ": " + std::to_string(traces) + (traces == 1 ? " DOF" : " DOFs") +
                            " plotted in out.svg\n");
  return p;
}

TEST(TakeToolPlot, TakeHasOneTracePerSetDofWithLegendAxesAndTitle) {
  TakeSpec spec;
  spec.numDofs = 3;  // DOF 2 never set: nothing to draw for it
  spec.samples = walkSamples();
  const Plot p = plot(takeFile(spec));
  const auto paths = named(p.elements, "path");
  // The next lines index both paths, so a wrong count has to end the test.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(attribute(paths[0].tag, "data-dof"), "0");
  EXPECT_EQ(attribute(paths[1].tag, "data-dof"), "1");
  EXPECT_NE(attribute(paths[0].tag, "stroke"), attribute(paths[1].tag, "stroke"));
  const std::string dof1 = attribute(paths[1].tag, "d");
  EXPECT_EQ(countOf(dof1, "M"), 1u);  // a take is never broken into periods
  // Four points: one "M" to the first and an "L" to each of the other three.
  EXPECT_EQ(countOf(dof1, "L"), 3u);
  const auto svg = named(p.elements, "svg");
  ASSERT_EQ(svg.size(), 1u);
  for (const Element& path : paths) {
    expectInside(attribute(path.tag, "d"), std::atof(attribute(svg[0].tag, "width").c_str()),
                 std::atof(attribute(svg[0].tag, "height").c_str()));
  }
  // The '>' in front and the end tag behind make each a match of the whole label: ">DOF 1</text>"
  // is not found in "DOF 10" or in "x (DOF 1)".
  for (const char* text : {">DOF 0</text>", ">DOF 1</text>", ">Scene walk, driver tracker</text>",
                           ">time (s)</text>", ">value (device units)</text>"}) {
    EXPECT_NE(p.svg.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(p.svg.find(">DOF 2</text>"), std::string::npos);
  EXPECT_GE(named(p.elements, "text").size(), 10u);  // tick labels on both axes
}

TEST(TakeToolPlot, BufferedPeriodsBreakTheTraces) {
  const Plot p = plot(bufferedFile(walkBuffer()), "buffer.dat");
  const auto paths = named(p.elements, "path");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(attribute(paths[0].tag, "data-dof"), "2");
  // One "M" for each period in which DOF 2 has samples; the path must not join them across the
  // gap.
  EXPECT_EQ(countOf(attribute(paths[0].tag, "d"), "M"), 2u);
  EXPECT_EQ(countOf(attribute(paths[1].tag, "d"), "M"), 1u);
  // A path that only moves to a point draws no line, so a lone sample needs a circle to be
  // visible.
  EXPECT_EQ(named(p.elements, "circle").size(), 1u);  // period 2 of DOF 2 is a single sample
  EXPECT_EQ(countOf(p.svg, "class=\"period\""), 1u);
  for (const char* text : {">period 2</text>", ">DOF 2</text>", ">DOF 5</text>",
                           ">Buffered data buffer.dat</text>"}) {
    EXPECT_NE(p.svg.find(text), std::string::npos) << text;
  }
}

TEST(TakeToolPlot, HeaderTextIsEscaped) {
  TakeSpec spec;
  // The byte 0xff never occurs in valid UTF-8 and is expected as '?'. It stands last in the
  // literal, where no following character can be read as part of the hex escape.
  spec.scene = "a<b & \"c\" \xff";
  spec.samples = walkSamples();
  const Plot p = plot(takeFile(spec));
  EXPECT_NE(p.svg.find(">Scene a&lt;b &amp; &quot;c&quot; ?, driver tracker</text>"),
            std::string::npos);
}

TEST(TakeToolPlot, EmptyTakeAndUnplottableValues) {
  TakeSpec empty;
  // Having nothing to draw is still a success: plot() expects exit code 0 and "0 DOFs plotted".
  const Plot none = plot(takeFile(empty));
  EXPECT_TRUE(named(none.elements, "path").empty());
  EXPECT_NE(none.svg.find(">no samples</text>"), std::string::npos);

  TakeSpec odd;
  odd.fileType = 1;
  odd.numDofs = 1;
  // In order of time the values are 1, infinity, 3 and 4. The infinite one leaves 1 on its own and
  // a line from 3 to 4, hence two "M"s and one circle.
  odd.samples = {{0, 0, 1.0f, 0.0f}, {0, 1, std::numeric_limits<float>::infinity(), 0.5f}, {0, 2, 3.0f, 1.0f}, {0, 3, 4.0f, 2.0f}};
  const Plot p = plot(takeFile(odd));
  const auto paths = named(p.elements, "path");
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(countOf(attribute(paths[0].tag, "d"), "M"), 2u);  // broken at the infinite value
  EXPECT_EQ(named(p.elements, "circle").size(), 1u);          // the lone first point
}

// Keeps the y values as text, so that equal pixel rows compare exactly. "M10,20 L30,40" gives "20"
// and "40"; each pair but the last must be followed by a space.
std::vector<std::string> yPixels(const std::string& data) {
  std::vector<std::string> ys;
  for (auto comma = data.find(','); comma != std::string::npos; comma = data.find(',', comma + 1)) {
    ys.push_back(data.substr(comma + 1, data.find(' ', comma) - comma - 1));
  }
  return ys;
}

// Many samples per pixel column are thinned out, but every spike stays.
TEST(TakeToolPlot, LongTakesKeepTheirSpikes) {
  TakeSpec dense;
  dense.fileType = 1;
  dense.numDofs = 1;
  // Each spike is a single sample, and the indices share no common divisor, so keeping every nth
  // sample from the first on would lose some of them.
  const std::set<int> up = {1013, 4517, 8009, 12011, 15013, 18517};
  const std::set<int> down = {2027, 6029, 9533, 13037, 16039, 19043};
  for (int i = 0; i < 20000; ++i) {
    const float value = up.count(i) ? 10.0f : down.count(i) ? -10.0f : 0.0f;
    dense.samples.push_back({0, i, value, static_cast<float>(i) / 1000.0f});
  }
  TakeSpec extremes = dense;
  // The values -10 and 10 and the times 0 and 19.999 are the extremes of the dense take, whose
  // last sample is number 19999.
  extremes.samples = {{0, 0, -10.0f, 0.0f}, {0, 1, 10.0f, 19.999f}};
  // at(0) throws when there is no path, which fails the test instead of reading past the end.
  const auto thinned = attribute(named(plot(takeFile(dense)).elements, "path").at(0).tag, "d");
  const auto ends = attribute(named(plot(takeFile(extremes)).elements, "path").at(0).tag, "d");
  // Drawing all 20000 samples would take 19999 "L" steps.
  EXPECT_LT(countOf(thinned, "L"), 4000u);
  // Same axes for both files: the two points give the pixel rows of -10 and 10.
  const auto rows = yPixels(ends);
  ASSERT_EQ(rows.size(), 2u);
  const auto drawn = yPixels(thinned);
  // Exactly six: fewer means a lost spike, more means one drawn twice.
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), rows[0]), 6) << "-10 spikes";
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), rows[1]), 6) << "10 spikes";
}

// A missing attribute reads as 0 and is not reported here.
double number(const Element& e, const char* name) { return std::atof(attribute(e.tag, name).c_str()); }

// The tracker's positions (up to about 65) and angles (up to about 229) each
// fill a panel of their own; time runs from the first sample to the last.
TEST(TakeToolPlot, TrackerPositionsAndAnglesHaveAxesOfTheirOwn) {
  TakeSpec spec;
  spec.numDofs = 6;
  // The steps are uneven and the end is not a round number, so a time axis rounded up, say to
  // 0.05, would put a tick beyond the last sample.
  const float times[] = {0.0f, 0.02f, 0.047f};
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int dof = 0; dof < 6; ++dof) {
      const float scale = dof < 3 ? 60.0f : 220.0f;
      // The factor cycle - 1 runs through -1, 0 and 1, so DOFs 0 to 2 cover -60 to 60 and DOFs 3
      // to 5 cover -220 to 220. Odd DOFs run the opposite way.
      spec.samples.push_back({dof, cycle, scale * static_cast<float>(cycle - 1) * (dof % 2 == 0 ? 1.0f : -1.0f),
                              times[cycle]});
    }
  }
  const Plot p = plot(takeFile(spec));
  const auto panels = named(p.elements, "rect");
  std::vector<Element> frames;
  for (const Element& e : panels) {
    if (attribute(e.tag, "class") == "panel") frames.push_back(e);
  }
  ASSERT_EQ(frames.size(), 2u);
  for (const char* label : {">position (device units)</text>", ">angle (degrees)</text>"}) {
    EXPECT_NE(p.svg.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(p.svg.find(">value (device units)</text>"), std::string::npos);

  // Both start beyond any real pixel, so the first point replaces them.
  double firstX = 1e9, lastX = -1e9;
  for (const Element& path : named(p.elements, "path")) {
    const int dof = std::atoi(attribute(path.tag, "data-dof").c_str());
    // The position panel is expected first in the document, the angle panel second.
    const Element& frame = frames[dof < 3 ? 0 : 1];
    for (const auto& [x, y] : points(attribute(path.tag, "d"))) {
      EXPECT_GE(y, number(frame, "y")) << "DOF " << dof;
      EXPECT_LE(y, number(frame, "y") + number(frame, "height")) << "DOF " << dof;
      firstX = std::min(firstX, x);
      lastX = std::max(lastX, x);
    }
  }
  // Each panel's value ticks span its own DOFs: 60 in steps of 20, 220 in steps of 100.
  for (std::size_t i = 0; i < 2; ++i) {
    double largest = 0.0;
    for (const Element& text : named(p.elements, "text")) {
      const double y = number(text, "y");
      // A value tick label is recognised by its end anchor and by a height within the panel's
      // frame.
      if (attribute(text.tag, "text-anchor") != "end" || y < number(frames[i], "y") ||
          y > number(frames[i], "y") + number(frames[i], "height")) {
        continue;
      }
      // An Element holds only its start tag, so the label is read from the document right behind
      // that tag; atof stops at the following '<'.
      const auto at = p.svg.find(text.tag) + text.tag.size();
      largest = std::max(largest, std::fabs(std::atof(p.svg.c_str() + at)));
    }
    // 60 is itself a multiple of 20, while 220 lies between 200 and 300 and pushes the axis out to
    // 300.
    EXPECT_EQ(largest, i == 0 ? 60.0 : 300.0) << "panel " << i;
  }
  // No time tick lies beyond the samples.
  const auto ticks = named(p.elements, "line");
  std::size_t timeTicks = 0;
  for (const Element& line : ticks) {
    if (attribute(line.tag, "class") != "xtick") continue;
    ++timeTicks;
    EXPECT_GE(number(line, "x1"), firstX);
    EXPECT_LE(number(line, "x1"), lastX);
  }
  EXPECT_GE(timeTicks, 8u);  // about six a panel
}

// Other DOF counts keep one value axis.
TEST(TakeToolPlot, OtherDofCountsShareOneAxis) {
  TakeSpec spec;
  spec.numDofs = 7;
  // The two DOFs lie far apart, at 1 to 2 and 200 to 300, and must still share one panel.
  spec.samples = {{0, 0, 1.0f, 0.0f}, {6, 0, 200.0f, 0.0f}, {0, 1, 2.0f, 1.0f}, {6, 1, 300.0f, 1.0f}};
  const Plot p = plot(takeFile(spec));
  EXPECT_EQ(countOf(p.svg, "class=\"panel\""), 1u);
  EXPECT_NE(p.svg.find(">value (device units)</text>"), std::string::npos);
}

TEST(TakeToolPlot, UnwritableOutputIsAnError) {
  TempDir dir;
  // The input is a valid take, so only the missing output directory can make the run fail.
  writeFile(dir.file("walk.take"), takeFile(TakeSpec{}));
  const auto result = takeTool({"plot", "walk.take", "no/dir/walk.svg"}, dir.path());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "take-tool: cannot write no/dir/walk.svg: No such file or directory\n");
}

// --names, as channel-host takes them, name the legend's DOFs; a DOF
// without a name (or with an empty one) keeps its number alone.
TEST(TakeToolPlot, LegendTakesDofNames) {
  TakeSpec made;
  made.numDofs = 6;
  for (int dof = 0; dof < 6; ++dof) {
    made.samples.push_back({dof, 0, 1.0f, 0.0f});
    made.samples.push_back({dof, 1, 2.0f, 0.5f});
  }
  TempDir dir;
  writeFile(dir.file("walk"), takeFile(made));
  // The names go to DOFs 0 to 3 in order, the second being empty, and DOFs 4 and 5 get none. The
  // output's name also shows that the ending is accepted in capitals.
  const auto result = takeTool({"plot", "walk", "walk.SVG", "--names", "x,,z<1>,angle1"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "walk: 6 DOFs plotted in walk.SVG\n");
  const std::string svg = readFile(dir.file("walk.SVG"));
  // Called for its checks alone: the '<' in a name must not break the document.
  parseSvg(svg);
  for (const char* text : {">x (DOF 0)</text>", ">DOF 1</text>", ">z&lt;1&gt; (DOF 2)</text>",
                           ">angle1 (DOF 3)</text>", ">DOF 4</text>", ">DOF 5</text>"}) {
    EXPECT_NE(svg.find(text), std::string::npos) << text;
  }
}

TEST(TakeToolPlot, RefusesAnOutputNotNamedSvgAndTooManyNames) {
  TempDir dir;
  writeFile(dir.file("walk.take"), takeFile(TakeSpec{}));  // two DOFs
  // A usage error prints its message followed by the full help text, which is taken from the tool
  // itself so that the two are compared as they are now.
  const std::string usage = takeTool({"--help"}).out;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "svg" lacks the dot and so has no ending at all. Too many names are refused, though too few
  // are fine, as the legend test shows. "seventeen_letters" has 17 characters, one over the limit.
  const std::vector<Case> cases = {
      {{"plot", "walk.take", "walk.png"}, "plot writes SVG: \"walk.png\" does not end in .svg"},
      {{"plot", "walk.take", "svg"}, "plot writes SVG: \"svg\" does not end in .svg"},
      {{"plot", "walk.take", "walk.svg", "--names", "a,b,c"}, "--names gives 3 names for 2 DOFs"},
      {{"plot", "walk.take", "walk.svg", "--names", "a,seventeen_letters"},
       "--names: \"seventeen_letters\" is longer than 16 characters"},
      {{"plot", "walk.take", "walk.svg", "--names"}, "--names needs the names, A,B,..."},
  };
  for (const Case& c : cases) {
    const auto result = takeTool(c.args, dir.path());
    EXPECT_EQ(result.exitCode, 2) << c.message;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "take-tool: " + c.message + "\n\n" + usage);
  }
  // Refusals must come before any output file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("walk.png")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("walk.svg")));
}

}  // namespace
