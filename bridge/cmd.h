// The command record read from each line of standard input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace brimsel::bridge {

struct Cmd {
  std::string CmdName;               // "cmd": the command name (exact match)
  std::string Conv;                  // "conv"
  std::string Text;                  // "text"
  int64_t Count = 0;                 // "count"
  int64_t Limit = 0;                 // "limit"
  std::string Before;                // "before"
  int64_t BeforeT = 0;               // "before_time"
  std::string TmpID;                 // "tmp_id"
  std::string MediaID;               // "media_id"
  std::string Path;                  // "path"
  std::string Number;                // "number"
  std::string Folder;                // "folder"
  Bytes Key;                         // "key": base64 text in JSON
  std::string Mime;                  // "mime"
  bool On = false;                   // "on"
  std::vector<std::string> Members;  // "members"
  std::string Name;                  // "name"
  std::string ID;                    // "id"
  std::string Emoji;                 // "emoji"
};

// Decodes one input line. Keys match without regard to letter case, unknown keys are ignored,
// null leaves a field as it is; a value of the wrong JSON type, bad base64 in "key", or text
// that is not exactly one JSON object fails with the reader's message. The bare value null
// gives an empty record.
Result<Cmd> decodeCmd(std::string_view line);

// The number of items a "conversations" or "messages" command asks for: 50 when its count is below 1.
inline int64_t wantedCount(int64_t count) { return count < 1 ? 50 : count; }

}  // namespace brimsel::bridge
