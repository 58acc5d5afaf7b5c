/* The files around a build: its input opened (a stream copied to a
 * nameless file so that it can be read twice), an output that is the input
 * refused, what killed builds left behind removed, and the figures its
 * summary gives. Shared by the integer build and the build by name.
 * Internal to the build. */
#ifndef HOLAP_BUILD_FILES_H
#define HOLAP_BUILD_FILES_H

#include <stdint.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "build/buildRuns.h"
#include "util/holapStatus.h"

namespace holap {

/* A size as --memory takes it: in K, M or G when it is a whole number of
 * them. */
std::string sizeText(uint64_t bytes);

/* The folder of `path`: "." for a bare name. */
std::string folderOf(const std::string& path);

/* The process's peak resident memory. */
uint64_t peakResidentBytes();

/* Clears what killed builds left in `folder`: the cube writer's temporary
 * files of any name (".NAME.tmp-PID-..."), whose process is gone, and spill
 * files that had a name when their build died. */
void removeStaleTemporaries(const std::string& folder);

/* The open input and what it is. */
struct Input {
  int fd = -1;
  bool owned = false;
  struct stat info {};
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();
};

/* Opens the file `path`, or standard input for "-". */
Status openInput(const std::string& path, Input* input);

/* Refuses an output that is the input, under any name. */
Status checkOutput(const std::string& outputPath, const Input& input);

/* Copies the stream `fd` to a nameless file of `folder`, which `copy` then
 * holds, so that it can be read twice; `onCopied` hears of the bytes now and
 * then. ERR_READ when the stream cannot be read. */
Status copyStream(int fd, SpillFolder& folder, std::shared_ptr<int>* copy,
                  const std::function<void(uint64_t)>& onCopied);

}  // namespace holap

#endif
