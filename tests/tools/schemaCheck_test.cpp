// holap check and the schema's trailer: a sound one checks as a cube
// without one does, bytes after the pages without the trailer's tag are no
// schema (as before), and a trailer damaged anywhere is an error naming the
// file, its byte offset and the fault, while the cube's cells read as
// before in every command.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "format/cubeSchema.h"
#include "holap/check.h"
#include "support/testSupport.h"
#include "write/holapWriter.h"

using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::ToolTest;
using testing_support::writeFile;

namespace {

// Builds small cubes with and without a schema trailer, then sets the trailer's bytes against what
// the tool and the library report. Each file goes through three readers: the check command,
// holapCheckFile through checkThroughTheLibrary, and the dump command. The two checks must agree
// on the findings, while dump must succeed either way, with names when the schema is sound and
// plain coordinates when it is damaged or absent. regions and writeCube supply the one cube that
// the cases start from, so expected offsets are worked out from its size and its encoded trailer.
class SchemaCheckTest : public ToolTest {};

// What holapCheckFile finds in `path`: its error count and findings.
struct Found {
  HolapCheckVerdict verdict{};
  std::string findings;
};
Found checkThroughTheLibrary(const std::string& path) {
  Found found;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the string to
  // append to travels through userData instead. Each finding becomes one line led by its kind.
  auto collect = [](void* userData, int kind, const char* text) {
    *static_cast<std::string*>(userData) += std::string(kind == HOLAP_FINDING_ERROR ? "error " : "note ") + text + "\n";
  };
  // The call returns OK for a damaged trailer too, since the check itself ran; the damage shows in
  // the verdict and the findings.
  EXPECT_EQ(holapCheckFile(path.c_str(), collect, &found.findings, &found.verdict), HOLAP_STATUS_OK);
  return found;
}

// The three labels and the twelve months must match the 3 x 12 shape in writeCube, or the trailer
// would not fit the cube's header.
std::shared_ptr<const holap::Schema> regions() {
  auto schema = std::make_shared<holap::Schema>();
  holap::SchemaDimension region;
  region.name = "region";
  region.kind = holap::DimensionKind::kLabels;
  region.labels = {"East", "North", "South"};
  holap::SchemaDimension month;
  month.name = "month";
  month.kind = holap::DimensionKind::kDates;
  month.unit = holap::DateUnit::kMonth;
  // The month at coordinate 0: 648 / 12 is 54 years after January 1970, so 2024-01. Coordinate 1
  // then dumps as 2024-02 and coordinate 11 as 2024-12.
  month.first = 648;
  schema->dimensions = {region, month};
  schema->measures = {{"units", holap::MeasureType::kInt32, 0}};
  return schema;
}

// A 3 x 12 cube of a few cells, with `schema` or without one.
std::string writeCube(const TempDir& dir, const std::string& name, std::shared_ptr<const holap::Schema> schema) {
  holap::CubeShape shape{{3, 12}, {2, 4}, 4};
  shape.schema = std::move(schema);
  holap::CubeWriter writer(shape);
  EXPECT_TRUE(writer.addCell({0, 1}, int32_t{5}).ok());
  // The last cell of both dimensions, so a dump with names reaches the last label and the last
  // month.
  EXPECT_TRUE(writer.addCell({2, 11}, int32_t{-7}).ok());
  EXPECT_TRUE(writer.write(dir.file(name)).ok());
  return dir.file(name);
}

TEST_F(SchemaCheckTest, SoundTrailersAndForeignBytesCheckAsBefore) {
  TempDir dir;
  const std::string plain = writeCube(dir, "plain.holap", nullptr);
  const std::string named = writeCube(dir, "named.holap", regions());
  writeFile(dir.file("foreign.holap"), readFile(plain) + "\x89HSCH\r\n? not our tag");
  // The count is given to the constructor because a literal of NUL bytes would end at its first
  // one.
  writeFile(dir.file("zeros.holap"), readFile(plain) + std::string(5000, '\0'));
  for (const char* file : {"plain.holap", "named.holap", "foreign.holap", "zeros.holap"}) {
    SCOPED_TRACE(file);
    ProcessResult check = testing_support::runTool({"check", dir.file(file)});
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    EXPECT_EQ(check.out, dir.file(file) + ": ok\n");
    EXPECT_EQ(check.err, "");
    const Found library = checkThroughTheLibrary(dir.file(file));
    EXPECT_EQ(library.verdict.errors, 0u);
    EXPECT_EQ(library.findings, "");
    ProcessResult dump = testing_support::runTool({"dump", dir.file(file)});
    EXPECT_EQ(dump.exitStatus, 0);
    // A cube with names dumps them; the others as ever.
    EXPECT_EQ(dump.out, std::string(file) == "named.holap" ? "region month units\nEast 2024-02 5\nSouth 2024-12 -7\n"
                                                           : "0 1 5\n2 11 -7\n");
  }
}

// Damages one sound file in a different way per case and expects exactly one error at the offset
// of the faulty field. Later fields are reached only when the earlier ones hold, so each case
// leaves the rest of the trailer as sound as it can.
TEST_F(SchemaCheckTest, ADamagedTrailerIsAnErrorAtItsByte) {
  TempDir dir;
  const std::string good = readFile(writeCube(dir, "named.holap", regions()));
  const std::string trailer = holap::encodeSchemaTrailer(*regions());
  // The trailer is the last thing in the file, so its start follows from its length. This relies
  // on the writer storing the same bytes that encodeSchemaTrailer gives for an equal schema.
  const size_t start = good.size() - trailer.size();
  const std::string path = dir.file("damaged.holap");
  struct Case {
    const char* what;
    std::string bytes;
    std::string line;  // what check prints after "FILE: error: "
  };
  std::string version = good;
  // The version follows the eight bytes of the tag; the body's length is at start + 12 and the
  // body at start + 16.
  version[start + 8] = 2;
  std::string checksum = good;
  // A byte inside the checksum, which fills the last four bytes; the error names its first byte,
  // good.size() - 4.
  checksum[good.size() - 2] ^= 0x10;
  std::string label = good;
  // The label stays readable, so nothing but the checksum can tell that the body changed; the
  // error therefore points at the checksum, not at the label.
  label[good.find("North")] = 'n';
  holap::Schema wider = *regions();
  // Encoded afresh, this trailer has a matching checksum and fails only when its four labels are
  // compared with the header's size of 3.
  wider.dimensions[0].labels.push_back("West");
  const std::string at = "schema trailer at byte ";
  // A whole trailer is its body plus 20 bytes: 16 before the body and 4 of checksum. A length of
  // 4294967295 thus needs 4294967315 bytes, a sum that no longer fits in 32 bits.
  const std::vector<Case> cases = {
      {"another version", version,
       at + std::to_string(start + 8) + ": version 2 is not known; this reader knows version 1"},
      {"the checksum", checksum, at + std::to_string(good.size() - 4) + ": checksum does not match"},
      {"a label", label, at + std::to_string(good.size() - 4) + ": checksum does not match"},
      {"cut short", good.substr(0, good.size() - 3),
       at + std::to_string(start + 12) + ": cut short: a body of " + std::to_string(trailer.size() - 20) +
           " bytes needs " + std::to_string(trailer.size()) + " bytes of trailer; the file has " +
           std::to_string(trailer.size() - 3) + " after its pages"},
      {"followed by more bytes", good + std::string(100000, 'x'),
       at + std::to_string(good.size()) + ": the file goes on after the trailer's checksum, which must end it"},
      {"a length past the file",
       good.substr(0, start + 12) + std::string("\xff\xff\xff\xff", 4) + good.substr(start + 16),
       at + std::to_string(start + 12) + ": cut short: a body of 4294967295 bytes needs 4294967315 bytes of trailer; " +
           "the file has " + std::to_string(trailer.size()) + " after its pages"},
      {"another shape", good.substr(0, start) + holap::encodeSchemaTrailer(wider),
       at + std::to_string(start) +
           ": it does not fit the cube's header: dimension 0 ('region'): 4 labels for a size of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.bytes);
    ProcessResult check = testing_support::runTool({"check", path});
    EXPECT_EQ(check.exitStatus, 1);
    EXPECT_EQ(check.out, path + ": error: " + c.line + "\n");
    EXPECT_EQ(check.err, "");
    const Found library = checkThroughTheLibrary(path);
    EXPECT_EQ(library.verdict.errors, 1u);
    EXPECT_EQ(library.findings, "error " + path + ": " + c.line + "\n");
    // The cells still read by their coordinates.
    ProcessResult dump = testing_support::runTool({"dump", path});
    // A trailer that fails the check costs dump the names, not the cells: it exits with 0 and
    // prints 0 1 where the sound file gives East 2024-02.
    EXPECT_EQ(dump.exitStatus, 0);
    EXPECT_EQ(dump.out, "0 1 5\n2 11 -7\n");
  }
  // Any byte after the tag: an error, at a byte of the trailer.
  for (size_t i = start + 8; i < good.size(); i++) {
    std::string damaged = good;
    // One flipped bit per byte, through version, length, body and checksum. The tag is left out
    // because without it the bytes are no trailer and check reports nothing.
    damaged[i] ^= 0x04;
    writeFile(path, damaged);
    ProcessResult check = testing_support::runTool({"check", path});
    EXPECT_EQ(check.exitStatus, 1) << "byte " << i;
    // Only the start of the line is compared, as the offset and the fault depend on which field
    // the byte belongs to.
    EXPECT_EQ(check.out.rfind(path + ": error: " + at, 0), 0u) << "byte " << i << ": " << check.out;
    // Turns the tool's "FILE: error: TEXT" into the library's "error FILE: TEXT"; the 9 skips the
    // length of ": error: ". The newline at the end is kept, so the match also shows that there
    // was a single finding.
    EXPECT_EQ(checkThroughTheLibrary(path).findings, "error " + check.out.substr(0, check.out.find(": error: ")) +
                                                         ": " + check.out.substr(check.out.find(": error: ") + 9))
        << "byte " << i;
  }
}

}  // namespace
