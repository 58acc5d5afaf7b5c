// The C entry points of holap/schema.h: an open cube's schema, its names
// and coordinates, and the writer that stores one. Each checks its
// arguments, reports a failure once and keeps it as the thread's last error
// (entryGuard.h); the schema itself is the one the cube decoded at open
// (read/cubeNames.h).
#include "holap/schema.h"

#include <string.h>

#include <memory>
#include <string>

#include "api/cubeWriteArguments.h"
#include "api/entryGuard.h"
#include "format/cubeSchema.h"
#include "read/cubeNames.h"
#include "read/holapFastRead.h"
#include "util/holapStatus.h"
#include "util/utils.h"

namespace {

using holap::Schema;
using holap::Status;

// The conversions below cast plainly between the C constants and the C++ enumerations, in both
// directions and with no table between them. These checks stop the build if the two numberings
// drift apart, which would otherwise store or report a wrong kind, unit or type.
static_assert(HOLAP_DIMENSION_INDEX == static_cast<int>(holap::DimensionKind::kIndex), "kinds as stored");
static_assert(HOLAP_DIMENSION_RANGE == static_cast<int>(holap::DimensionKind::kIntegerRange), "kinds as stored");
static_assert(HOLAP_DIMENSION_LABELS == static_cast<int>(holap::DimensionKind::kLabels), "kinds as stored");
static_assert(HOLAP_DIMENSION_DATES == static_cast<int>(holap::DimensionKind::kDates), "kinds as stored");
static_assert(HOLAP_DATE_DAY == static_cast<int>(holap::DateUnit::kDay), "units as stored");
static_assert(HOLAP_DATE_MONTH == static_cast<int>(holap::DateUnit::kMonth), "units as stored");
static_assert(HOLAP_DATE_YEAR == static_cast<int>(holap::DateUnit::kYear), "units as stored");
static_assert(HOLAP_MEASURE_INT8 == static_cast<int>(holap::MeasureType::kInt8), "types as stored");
static_assert(HOLAP_MEASURE_UINT64 == static_cast<int>(holap::MeasureType::kUInt64), "types as stored");
static_assert(HOLAP_MEASURE_FLOAT64 == static_cast<int>(holap::MeasureType::kFloat64), "types as stored");
static_assert(HOLAP_MEASURE_DECIMAL == static_cast<int>(holap::MeasureType::kDecimal), "types as stored");

// The cube's schema, its damage's status when it has none to give.
Status schemaOf(const HolapCube* cube, const Schema** schema) {
  // holapCubeMeasureCount and holapCubeAttributeCount make no null check of their own and rely on
  // this one. The last argument below is null because these callers don't ask whether the schema
  // was stored.
  if (Status named = holap::requirePointers({{"cube", cube}}); !named.ok()) return named;
  return holap::cubeSchema(cube, schema, nullptr);
}

// An index of a list of `count` things: negative is a bad argument, past the
// end a thing that is not there.
Status checkIndex(const char* name, int64_t index, size_t count, const char* things) {
  // The sign is settled first because the cast below would turn a negative index into a huge one
  // and report it with the wrong status. With a count of 3, index 2 passes, index 3 gives
  // ERR_DIM_RANGE and index -1 gives ERR_FAIL.
  if (Status sign = holap::requireNotNegative(name, index); !sign.ok()) return sign;
  if (static_cast<uint64_t>(index) < count) return Status{};
  return Status::failure(ERR_DIM_RANGE, formatMessage("%s %lld is not there: the cube has %zu %s", name,
                                                      static_cast<long long>(index), count, things));
}

// A caller's buffer of `size` bytes, checked before anything is looked up.
Status checkBuffer(const char* buffer, int64_t size) {
  // A size of 0 passes with a null buffer, which lets a caller ask for the length alone before
  // allocating.
  if (Status sign = holap::requireNotNegative("size", size); !sign.ok()) return sign;
  if (size > 0) return holap::requirePointers({{"buffer", buffer}});
  return Status{};
}

// `text` into the buffer as snprintf writes it; its length in *length.
void copyText(const std::string& text, char* buffer, int64_t size, int64_t* length) {
  *length = static_cast<int64_t>(text.size());
  // The length is already set here, so a call with size 0 still learns it, and the buffer, which
  // may then be null, is not touched.
  if (size <= 0) return;
  // One byte is kept back for the terminator. For "sales" and a size of 4, 3 bytes are copied, the
  // buffer holds "sal" and the length is 5, so a length of size or more tells the caller that the
  // text was cut. The cut counts bytes and can fall inside a multibyte character.
  const size_t copied = text.size() < static_cast<uint64_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
}

// Runs `work(&value)` as the entry point `operation`, for a call that gives
// a length or a count: the value on success, the negative status otherwise.
template <typename Value, typename Work>
Value runValueEntry(const char* operation, Work&& work) noexcept {
  // Lengths and counts are never below zero, which is what lets one return value carry either a
  // result or a negative status.
  Value value = 0;
  const int status = holap::runEntry(operation, [&] { return work(&value); });
  // On failure whatever `work` had already put in `value` is dropped in favour of the status.
  return status == HOLAP_STATUS_OK ? value : static_cast<Value>(status);
}

// A dimension of the open cube, checked: its schema and its size.
struct DimensionOf {
  // Points into the schema that the cube gave, not to a copy, so it must not be used after that
  // schema is gone.
  const holap::SchemaDimension* dimension = nullptr;
  int32_t size = 0;
};
Status dimensionOf(const HolapCube* cube, int32_t d, DimensionOf* out) {
  const Schema* schema = nullptr;
  // schemaOf checks the cube too, but checking it here first means a null cube is named ahead of a
  // negative dimension.
  if (Status named = holap::requirePointers({{"cube", cube}}); !named.ok()) return named;
  if (Status sign = holap::requireNotNegative("dimension", d); !sign.ok()) return sign;
  if (Status stored = schemaOf(cube, &schema); !stored.ok()) return stored;
  if (Status there = checkIndex("dimension", d, schema->dimensions.size(), "dimensions"); !there.ok()) return there;
  out->dimension = &schema->dimensions[static_cast<size_t>(d)];
  // The size comes from the file header, not from the schema. `d` was bounded by the schema's
  // dimension list, so this read counts on the header having at least as many sizes.
  out->size = holapCubeHeader(cube)->dimensionSizes[d];
  return Status{};
}

// ---- the writer's schema, from C ----

std::string field(const char* list, int64_t index, const char* name) {
  // Builds the path a C caller would write, so a message points at the exact entry: list
  // "dimensions", index 2 and name "name" give "schema->dimensions[2].name".
  return formatMessage("schema->%s[%lld].%s", list, static_cast<long long>(index), name);
}

Status nameFrom(const char* text, const std::string& name, std::string* out) {
  // Null is refused here, while an empty string passes. The text is copied up to its terminating
  // zero, so the schema being built keeps no pointer to the caller's string.
  if (!text) return Status::failure(ERR_FAIL, name + " is null");
  *out = text;
  return Status{};
}

// A value of an enumeration from C, refused as given when it is none of the
// stored numbers (0 to `last`), so that a large int is never cut to a byte.
Status enumFrom(int32_t value, int32_t last, const std::string& name) {
  // Comparing the full int matters because 259 cut to 8 bits would become 3 and could pass for a
  // real value. `last` is itself allowed, so callers pass the highest constant of the enumeration.
  if (value >= 0 && value <= last) return Status{};
  return Status::failure(ERR_FAIL, formatMessage("%s is %d; it must be 0 to %d", name.c_str(), value, last));
}

// The schema of holapWriteCubeWithSchema, once the write's own arguments
// are checked: dimensionSizes holds numDimensions sizes.
Status schemaFrom(const HolapSchema* given, int32_t numDimensions, const int32_t* dimensionSizes, Schema* schema) {
  // Nothing in `given` is read before this check. The schema's dimensions array is taken to hold
  // numDimensions entries, as many as the write itself has.
  if (Status named = holap::requirePointers({{"schema", given}}); !named.ok()) return named;
  if (Status named = holap::requirePointers({{"schema->dimensions", given->dimensions}}); !named.ok()) return named;
  if (Status sign = holap::requireNotNegative("schema->measureCount", given->measureCount); !sign.ok()) return sign;
  if (Status sign = holap::requireNotNegative("schema->attributeCount", given->attributeCount); !sign.ok()) return sign;
  // An array may be null when its count is 0, because the loops below then never read it.
  if (given->measureCount > 0)
    if (Status named = holap::requirePointers({{"schema->measures", given->measures}}); !named.ok()) return named;
  if (given->attributeCount > 0)
    if (Status named = holap::requirePointers({{"schema->attributes", given->attributes}}); !named.ok()) return named;
  // The entries start out with their defaults, and a field that the loop skips for a given kind
  // keeps them.
  schema->dimensions.resize(static_cast<size_t>(numDimensions));
  for (int32_t d = 0; d < numDimensions; d++) {
    const HolapDimensionSchema& from = given->dimensions[d];
    holap::SchemaDimension& to = schema->dimensions[static_cast<size_t>(d)];
    if (Status name = nameFrom(from.name, field("dimensions", d, "name"), &to.name); !name.ok()) return name;
    if (Status kind = enumFrom(from.kind, HOLAP_DIMENSION_DATES, field("dimensions", d, "kind")); !kind.ok())
      return kind;
    to.kind = static_cast<holap::DimensionKind>(from.kind);
    // For the other kinds, `first` is neither stored nor refused, so a caller may leave anything
    // in it.
    if (to.kind == holap::DimensionKind::kIntegerRange || to.kind == holap::DimensionKind::kDates)
      to.first = from.first;
    if (to.kind == holap::DimensionKind::kDates) {
      // The unit is checked for dates alone; a stray unit on another kind does not fail the write.
      if (Status unit = enumFrom(from.unit, HOLAP_DATE_YEAR, field("dimensions", d, "unit")); !unit.ok()) return unit;
      to.unit = static_cast<holap::DateUnit>(from.unit);
    }
    if (to.kind != holap::DimensionKind::kLabels) continue;
    // checkWriteArguments checked that the array is there but not the values in it. A negative
    // size would become an enormous size_t in the resize below, so it has to be turned away before
    // that.
    const int32_t size = dimensionSizes[d];
    if (size <= 0) continue;  // the shape's own fault, which the writer names
    // A labelled dimension needs one label for each coordinate, so both the array and its first
    // `size` entries must be non-null.
    if (!from.labels) return Status::failure(ERR_FAIL, field("dimensions", d, "labels") + " is null");
    to.labels.resize(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; i++) {
      const char* label = from.labels[i];
      const std::string which = field("dimensions", d, "labels") + formatMessage("[%d]", i);
      if (!label) return Status::failure(ERR_FAIL, which + " is null");
      // Without labelLengths, each label is read up to its terminating zero.
      if (!from.labelLengths) {
        to.labels[static_cast<size_t>(i)] = label;
        continue;
      }
      const int64_t length = from.labelLengths[i];
      if (Status sign = holap::requireNotNegative(
              (field("dimensions", d, "labelLengths") + formatMessage("[%d]", i)).c_str(), length);
          !sign.ok())
        return sign;
      // With a length given, the label is taken as that many bytes: it needs no terminator, may
      // contain zero bytes and may be empty. The length must not exceed what the caller's pointer
      // really holds.
      to.labels[static_cast<size_t>(i)].assign(label, static_cast<size_t>(length));
    }
  }
  // The count was found to be 0 or more above, so the cast cannot wrap.
  schema->measures.resize(static_cast<size_t>(given->measureCount));
  for (int32_t m = 0; m < given->measureCount; m++) {
    const HolapMeasureSchema& from = given->measures[m];
    holap::SchemaMeasure& to = schema->measures[static_cast<size_t>(m)];
    if (Status name = nameFrom(from.name, field("measures", m, "name"), &to.name); !name.ok()) return name;
    if (Status type = enumFrom(from.type, HOLAP_MEASURE_DECIMAL, field("measures", m, "type")); !type.ok()) return type;
    to.type = static_cast<holap::MeasureType>(from.type);
    // A scale given with another type is ignored, and the entry keeps its default.
    if (to.type == holap::MeasureType::kDecimal) to.scale = from.scale;
  }
  schema->attributes.resize(static_cast<size_t>(given->attributeCount));
  for (int32_t a = 0; a < given->attributeCount; a++) {
    const HolapAttribute& from = given->attributes[a];
    auto& to = schema->attributes[static_cast<size_t>(a)];
    // The pair's first is the key and its second the value, the order attributeText reads them
    // back in. Repeated keys are not looked for here.
    if (Status key = nameFrom(from.key, field("attributes", a, "key"), &to.first); !key.ok()) return key;
    if (Status value = nameFrom(from.value, field("attributes", a, "value"), &to.second); !value.ok()) return value;
  }
  return Status{};
}

}  // namespace

int holapCubeSchemaStored(const HolapCube* cube, int* stored) {
  return holap::runEntry("holapCubeSchemaStored", [&] {
    if (Status named = holap::requirePointers({{"cube", cube}, {"stored", stored}}); !named.ok()) return named;
    bool isStored = false;
    // Null stands in for the schema because the flag alone is wanted. A failure of the lookup is
    // returned as it is, not reported as "not stored".
    Status status = holap::cubeSchema(cube, nullptr, &isStored);
    // Written on success alone, so the caller's variable keeps its old value when the call fails.
    if (status.ok()) *stored = isStored ? 1 : 0;
    return status;
  });
}

int holapCubeDimensionInfo(const HolapCube* cube, int32_t dimension, HolapDimensionInfo* info) {
  return holap::runEntry("holapCubeDimensionInfo", [&] {
    if (Status named = holap::requirePointers({{"cube", cube}, {"info", info}}); !named.ok()) return named;
    DimensionOf of;
    if (Status found = dimensionOf(cube, dimension, &of); !found.ok()) return found;
    // Built aside from zeroed memory and copied out whole, so the caller sees either a complete
    // answer or an untouched struct.
    HolapDimensionInfo filled{};
    filled.kind = static_cast<int32_t>(of.dimension->kind);
    // The unit has no meaning for the other kinds, and they report 0. A reader must therefore look
    // at `kind` before trusting a 0 here.
    filled.unit = of.dimension->kind == holap::DimensionKind::kDates ? static_cast<int32_t>(of.dimension->unit) : 0;
    filled.first = of.dimension->first;
    filled.size = of.size;
    filled.labelCount = static_cast<int32_t>(of.dimension->labels.size());
    *info = filled;
    return Status{};
  });
}

int64_t holapCubeDimensionName(const HolapCube* cube, int32_t dimension, char* buffer, int64_t size) {
  return runValueEntry<int64_t>("holapCubeDimensionName", [&](int64_t* length) {
    // A bad buffer or size is reported ahead of a null cube, which dimensionOf checks next.
    if (Status checked = checkBuffer(buffer, size); !checked.ok()) return checked;
    DimensionOf of;
    if (Status found = dimensionOf(cube, dimension, &of); !found.ok()) return found;
    copyText(of.dimension->name, buffer, size, length);
    return Status{};
  });
}

int64_t holapCubeDimensionLabel(const HolapCube* cube, int32_t dimension, int32_t label, char* buffer, int64_t size) {
  return runValueEntry<int64_t>("holapCubeDimensionLabel", [&](int64_t* length) {
    // The sign can be judged without the cube, but the upper bound has to wait until the
    // dimension's labels are known.
    if (Status sign = holap::requireNotNegative("label", label); !sign.ok()) return sign;
    if (Status checked = checkBuffer(buffer, size); !checked.ok()) return checked;
    DimensionOf of;
    if (Status found = dimensionOf(cube, dimension, &of); !found.ok()) return found;
    // A dimension with no labels has a count of 0, so even label 0 ends here with ERR_DIM_RANGE
    // and not with an empty text.
    if (Status there = checkIndex("label", label, of.dimension->labels.size(), "labels along that dimension");
        !there.ok())
      return there;
    copyText(of.dimension->labels[static_cast<size_t>(label)], buffer, size, length);
    return Status{};
  });
}

int32_t holapCubeMeasureCount(const HolapCube* cube) {
  return runValueEntry<int32_t>("holapCubeMeasureCount", [&](int32_t* count) {
    const Schema* schema = nullptr;
    // A schema that can't be had comes back as a negative status, which a caller can tell from a
    // true count of 0.
    if (Status stored = schemaOf(cube, &schema); !stored.ok()) return stored;
    *count = static_cast<int32_t>(schema->measures.size());
    return Status{};
  });
}

int holapCubeMeasureInfo(const HolapCube* cube, int32_t measure, HolapMeasureInfo* info) {
  return holap::runEntry("holapCubeMeasureInfo", [&] {
    if (Status named = holap::requirePointers({{"cube", cube}, {"info", info}}); !named.ok()) return named;
    if (Status sign = holap::requireNotNegative("measure", measure); !sign.ok()) return sign;
    const Schema* schema = nullptr;
    if (Status stored = schemaOf(cube, &schema); !stored.ok()) return stored;
    if (Status there = checkIndex("measure", measure, schema->measures.size(), "measures"); !there.ok()) return there;
    const holap::SchemaMeasure& of = schema->measures[static_cast<size_t>(measure)];
    HolapMeasureInfo filled{};
    filled.type = static_cast<int32_t>(of.type);
    // As with the unit of a dimension, a scale is reported for decimals alone and is 0 for the
    // other types.
    filled.scale = of.type == holap::MeasureType::kDecimal ? of.scale : 0;
    // The offset is worked out from the whole schema and the measure's index, so the index must
    // have passed checkIndex first.
    filled.offset = holap::measureOffset(*schema, static_cast<size_t>(measure));
    filled.width = holap::measureWidth(of.type);
    *info = filled;
    return Status{};
  });
}

int64_t holapCubeMeasureName(const HolapCube* cube, int32_t measure, char* buffer, int64_t size) {
  return runValueEntry<int64_t>("holapCubeMeasureName", [&](int64_t* length) {
    // The cube is checked first here, so with several bad arguments the report names it ahead of
    // the measure and the buffer.
    if (Status named = holap::requirePointers({{"cube", cube}}); !named.ok()) return named;
    if (Status sign = holap::requireNotNegative("measure", measure); !sign.ok()) return sign;
    if (Status checked = checkBuffer(buffer, size); !checked.ok()) return checked;
    const Schema* schema = nullptr;
    if (Status stored = schemaOf(cube, &schema); !stored.ok()) return stored;
    if (Status there = checkIndex("measure", measure, schema->measures.size(), "measures"); !there.ok()) return there;
    copyText(schema->measures[static_cast<size_t>(measure)].name, buffer, size, length);
    return Status{};
  });
}

int32_t holapCubeAttributeCount(const HolapCube* cube) {
  return runValueEntry<int32_t>("holapCubeAttributeCount", [&](int32_t* count) {
    const Schema* schema = nullptr;
    if (Status stored = schemaOf(cube, &schema); !stored.ok()) return stored;
    *count = static_cast<int32_t>(schema->attributes.size());
    return Status{};
  });
}

namespace {
// An attribute's key (`value` false) or value, as holapCubeAttributeKey and
// holapCubeAttributeValue give it.
int64_t attributeText(const char* operation, const HolapCube* cube, int32_t attribute, bool value, char* buffer,
                      int64_t size) {
  // `operation` is the name of the public function that was called, so a failure in this shared
  // body is reported under that name.
  return runValueEntry<int64_t>(operation, [&](int64_t* length) {
    if (Status named = holap::requirePointers({{"cube", cube}}); !named.ok()) return named;
    if (Status sign = holap::requireNotNegative("attribute", attribute); !sign.ok()) return sign;
    if (Status checked = checkBuffer(buffer, size); !checked.ok()) return checked;
    const Schema* schema = nullptr;
    if (Status stored = schemaOf(cube, &schema); !stored.ok()) return stored;
    if (Status there = checkIndex("attribute", attribute, schema->attributes.size(), "attributes"); !there.ok())
      return there;
    const auto& pair = schema->attributes[static_cast<size_t>(attribute)];
    // Both sides of the choice are existing strings, so the chosen one is bound by reference and
    // copied once, into the caller's buffer.
    copyText(value ? pair.second : pair.first, buffer, size, length);
    return Status{};
  });
}
}  // namespace

int64_t holapCubeAttributeKey(const HolapCube* cube, int32_t attribute, char* buffer, int64_t size) {
  return attributeText("holapCubeAttributeKey", cube, attribute, false, buffer, size);
}

int64_t holapCubeAttributeValue(const HolapCube* cube, int32_t attribute, char* buffer, int64_t size) {
  return attributeText("holapCubeAttributeValue", cube, attribute, true, buffer, size);
}

int holapCubeCoordinateOf(const HolapCube* cube, int32_t dimension, const char* name, int64_t nameLength,
                          int32_t* coordinate) {
  return holap::runEntry("holapCubeCoordinateOf", [&] {
    if (Status named = holap::requirePointers({{"cube", cube}, {"coordinate", coordinate}}); !named.ok()) return named;
    if (Status sign = holap::requireNotNegative("nameLength", nameLength); !sign.ok()) return sign;
    // An empty name may come with a null pointer. It is not refused here but handed on, and
    // coordinateOf decides whether it matches.
    if (nameLength > 0)
      if (Status named = holap::requirePointers({{"name", name}}); !named.ok()) return named;
    DimensionOf of;
    if (Status found = dimensionOf(cube, dimension, &of); !found.ok()) return found;
    // The name is taken by length, so it needs no terminator. The length 0 case is kept apart so
    // that a null pointer never reaches the string constructor.
    const std::string text = nameLength > 0 ? std::string(name, static_cast<size_t>(nameLength)) : std::string();
    int32_t found = 0;
    // The size goes along with the dimension because it was read from the cube's header. The
    // result lands in a local first, which leaves the caller's coordinate alone if the name can't
    // be mapped.
    Status mapped = holap::coordinateOf(*of.dimension, of.size, text, &found);
    if (mapped.ok()) *coordinate = found;
    return mapped;
  });
}

int64_t holapCubeCoordinateName(const HolapCube* cube, int32_t dimension, int32_t coordinate, char* buffer,
                                int64_t size) {
  return runValueEntry<int64_t>("holapCubeCoordinateName", [&](int64_t* length) {
    if (Status checked = checkBuffer(buffer, size); !checked.ok()) return checked;
    DimensionOf of;
    if (Status found = dimensionOf(cube, dimension, &of); !found.ok()) return found;
    // Along a dimension of size 12, coordinates 0 to 11 pass and 12 is reported as outside 0 to
    // 11. A negative coordinate gets ERR_DIM_RANGE as well, unlike a negative dimension or label,
    // which gets ERR_FAIL.
    if (coordinate < 0 || coordinate >= of.size) {
      return Status::failure(ERR_DIM_RANGE, formatMessage("coordinate %d of dimension %d is outside 0 to %d",
                                                          coordinate, dimension, of.size - 1));
    }
    copyText(holap::nameOf(*of.dimension, coordinate), buffer, size, length);
    return Status{};
  });
}

int holapWriteCubeWithSchema(const char* path, int32_t numDimensions, const int32_t* dimensionSizes,
                             const int32_t* chunkSizes, int32_t cellSize, const int32_t* coordinates,
                             const void* values, int64_t count, const HolapSchema* schema) {
  return holap::runEntry("holapWriteCubeWithSchema", [&] {
    // This must come before schemaFrom, which sizes its list by numDimensions and reads
    // dimensionSizes without checking either. It also means that a fault in the path or shape
    // arrays is named ahead of one in the schema.
    Status checked =
        holap::checkWriteArguments(path, numDimensions, dimensionSizes, chunkSizes, coordinates, values, count);
    if (!checked.ok()) return checked;
    // Filled in while this function alone holds it, then handed over as a pointer to const, so the
    // writer's side shares it without being able to change it.
    auto stored = std::make_shared<Schema>();
    if (Status converted = schemaFrom(schema, numDimensions, dimensionSizes, stored.get()); !converted.ok())
      return converted;
    return holap::writeCubeFromC(path, numDimensions, dimensionSizes, chunkSizes, cellSize, coordinates, values, count,
                                 std::move(stored));
  });
}
