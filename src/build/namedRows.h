/* The rows of a build by name: records whose columns are named as the
 * cube's dimensions and measures, turned into a cube's schema, integer
 * coordinates and packed cells.
 *
 * A dimension's column holds names of one kind: indexes (0 to n - 1),
 * integers (a range from the least of them), labels (any text, the
 * coordinate being the label's rank among the column's distinct labels,
 * sorted bytewise), or ISO 8601 dates of days ("2024-05-17"), months
 * ("2024-05") or years ("2024"). A kind that is not given is taken from the
 * first row accepted: integers, else a day, else a month, else labels; the
 * rows after it must hold the same kind (a label in a column taken for
 * integers is an error that says how to ask for labels).
 *
 * A measure's column holds numbers of its type: integers of 1 to 8 bytes,
 * signed or not, within their range; floats; decimal(s), with at most s
 * places (never rounded). A measure given without a type is int64: a value
 * that is not an integer is an error asking for the type, since a decimal
 * is not to be guessed into a float.
 *
 * The first pass (observe) checks every row, takes the kinds, and gathers
 * each dimension's extent: its distinct labels, or its least and greatest
 * value. finish() then fixes the schema and the sizes, and the second pass
 * gives each row its coordinates and its cell, the measures packed in the
 * schema's order: from the values the first pass kept (observeRow, then
 * coordinatesOfRow), or from the text read again (convert). */
#ifndef HOLAP_NAMED_ROWS_H
#define HOLAP_NAMED_ROWS_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "build/csvRecords.h"
#include "format/cubeSchema.h"
#include "util/holapStatus.h"

namespace holap {

/* How a dimension's column is read; kInfer takes the kind from the data. */
enum class ColumnKind : uint8_t { kInfer, kIndex, kInteger, kLabels, kDay, kMonth, kYear };

/* "index", "int", "label", "day", "month", "year" (and "" for kInfer). */
const char* columnKindName(ColumnKind kind);

/* A dimension as --dims names it: its column (a header name, or a position
 * from 1) and its kind. */
struct DimensionColumn {
  std::string column;
  ColumnKind kind = ColumnKind::kInfer;
};

/* A measure as --measures names it: its column and its type, if given. */
struct MeasureColumn {
  std::string column;
  bool typed = false;
  MeasureType type = MeasureType::kInt64;
  int32_t scale = 0;
};

/* Whether the comma-separated `text` gives sizes, as --dims always has:
 * every item begins with a digit or a sign (or is empty), and none has a
 * kind. Otherwise it names columns: header names, or positions with a
 * kind ("2:label"). So a mistyped size ("0x10", "1e3") is still refused as
 * a size, and a header name that begins with a digit is given with its
 * kind. */
bool isSizeList(const std::string& text);

/* "region,product,month:month", "units:int32,revenue:decimal(2)": kFail
 * naming the item at fault. */
Status parseDimensionColumns(const std::string& text, std::vector<DimensionColumn>* dimensions);
Status parseMeasureColumns(const std::string& text, std::vector<MeasureColumn>* measures);

class NamedRows {
 public:
  /* The fields of the columns named, found in `header` (the names of the
   * first line, or empty when there is none: then the columns are
   * positions). No measures named: every column that no dimension names,
   * which needs the header or the first record's count of fields
   * (`fieldCount`). kFail with why they cannot be found. */
  Status resolve(const std::vector<DimensionColumn>& dimensions, const std::vector<MeasureColumn>& measures,
                 const std::vector<std::string>& header, bool hasHeader, size_t fieldCount);

  /* The first pass: true for a row, its extents taken in; false for a
   * rejected one, `fault` then following "line N" (", position P (column
   * C): ..."). A kind not given is taken from the first row accepted. */
  bool observe(const std::vector<CsvField>& fields, std::string* fault);

  /* The extents of some of the rows, gathered apart from the others'
   * (by a thread of its own) once every kind is known. */
  struct Extents {
    struct Extent {
      int64_t least = INT64_MAX;
      int64_t greatest = INT64_MIN;
      // The labels as they are met; `seen` points into them (a deque keeps
      // them in place while it grows) and gives each its place among them,
      // its id.
      std::deque<std::string> labels;
      std::unordered_map<std::string_view, int32_t> seen;
    };
    std::vector<Extent> dimensions;
    std::vector<unsigned char> scratch;  // a cell, for the measures' checks
  };
  /* Whether every dimension's kind is known: given, or taken from a row. */
  bool kindsKnown() const;
  Extents newExtents() const;
  /* observe() for kinds known, into `extents`: safe from many threads. */
  bool observe(const std::vector<CsvField>& fields, std::string* fault, Extents* extents) const;
  /* observe() for kinds known that also gives the row as it was read: each
   * dimension's value (for labels, the label's id among those of
   * `extents`) into `values`, and the cell (cellSize() bytes), so that the
   * row need not be read again once finish() has fixed the coordinates
   * (coordinatesOfRow). */
  bool observeRow(const std::vector<CsvField>& fields, std::string* fault, Extents* extents, int64_t* values,
                  unsigned char* cell) const;
  /* Takes in extents gathered apart; `ids`, if given, then maps the ids of
   * their labels to the ids of the labels taken in so far, one list per
   * dimension (empty for one of no labels). */
  void absorb(Extents& extents, std::vector<std::vector<int32_t>>* ids = nullptr);

  /* Between the passes: the schema (dimensions, kinds, labels, measures)
   * and the sizes; kFail when no row was accepted or an extent is more
   * than a cube's dimension holds. */
  Status finish(Schema* schema, std::vector<int32_t>* sizes);

  /* The second pass: the row's coordinates (one per dimension) and its
   * cell (cellSize() bytes); false for a row that observe() rejected. */
  bool convert(const std::vector<CsvField>& fields, int32_t* coordinates, unsigned char* cell,
               std::string* fault) const;

  /* After finish(): the coordinates of a row that observeRow() gave, its
   * label ids mapped by the `ids` that absorb() gave for its extents. */
  void coordinatesOfRow(const int64_t* values, const std::vector<std::vector<int32_t>>& ids,
                        int32_t* coordinates) const;

  size_t dimensionCount() const { return dimensions_.size(); }
  size_t measureCount() const { return measures_.size(); }
  int32_t cellSize() const { return cellSize_; }
  const std::string& dimensionName(size_t d) const { return dimensions_[d].name; }
  const std::string& measureName(size_t m) const { return measures_[m].name; }
  /* The cell's coordinates by name, such as "(North, SKU-001, 2024-05)". */
  std::string describeCell(const int32_t* coordinates) const;

  /* The measures of several rows of one cell added up, each in its type:
   * integers and decimals exactly (a sum outside the type is refused),
   * floats as doubles. */
  class Sum {
   public:
    explicit Sum(const NamedRows& rows) : rows_(&rows), exact_(rows.measures_.size()), real_(rows.measures_.size()) {}
    void start(const unsigned char* cell);
    void add(const unsigned char* cell);
    /* The sum packed into `cell`; false, with the fault's words, when a
     * measure's sum falls outside its type. */
    bool result(unsigned char* cell, std::string* fault) const;

   private:
    const NamedRows* rows_;
    std::vector<__int128> exact_;
    std::vector<double> real_;
  };

 private:
  struct Dimension {
    std::string name;
    int field = 0;
    ColumnKind kind = ColumnKind::kInfer;
    bool inferred = false;      // the kind was taken from the data
    uint64_t inferredLine = 0;  // at the row of this field
    // Once finished: the extent, and the labels sorted with their ranks.
    int64_t least = 0;
    int64_t greatest = 0;
    std::vector<std::string> labels;
    std::unordered_map<std::string_view, int32_t> rank;
    std::vector<int32_t> rankOfId;  // each label's rank, by its id as absorb() gave it
  };
  struct Measure {
    std::string name;
    int field = 0;
    bool typed = false;
    MeasureType type = MeasureType::kInt64;
    int32_t scale = 0;
    int32_t offset = 0;
    int32_t width = 0;
  };

  // The value of a dimension's field as a number of its kind (labels need
  // none); false with the fault.
  bool readCoordinate(const Dimension& dimension, ColumnKind kind, const CsvField& field, int64_t* value,
                      std::string* fault) const;
  bool readMeasure(const Measure& measure, const CsvField& field, unsigned char* cell, std::string* fault) const;
  bool checkFields(const std::vector<CsvField>& fields, std::string* fault) const;
  // A row judged by `kinds` (one per dimension), its coordinates' values
  // into `values`; false with the fault.
  bool judge(const std::vector<CsvField>& fields, const ColumnKind* kinds, int64_t* values, unsigned char* scratch,
             std::string* fault) const;
  // An accepted row's values into `extents`.
  // An accepted row's values into `extents`; a label's value becomes its id
  // there.
  void take(const std::vector<CsvField>& fields, int64_t* values, Extents* extents) const;

  std::vector<Dimension> dimensions_;
  std::vector<Measure> measures_;
  size_t fieldCount_ = 0;  // every record has this many fields (0: any that holds the columns)
  int fieldsNeeded_ = 0;
  int32_t cellSize_ = 0;
  bool finished_ = false;
  Extents extents_;  // of the rows observed here
};

}  // namespace holap

#endif
