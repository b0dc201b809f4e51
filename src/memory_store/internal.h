// Helpers shared by the files of this module only.
#pragma once

#include "memory_store/memory_store.h"

namespace velquin::memory_store {

// How the full-text table splits text (its "tokenize" option); whatever must split text as the
// table does (the ranking index, the snippets of chunks it ranked) splits it with this.
inline constexpr std::string_view kMemoryTokenizer = "unicode61 remove_diacritics 2";

sqlite::Value optional_value(const std::optional<std::int64_t>& v);
std::optional<std::int64_t> message_timestamp(const Json& message);
std::optional<std::string> message_role(const Json& message);
// Brings the index in step with the note and drawing files, unless a write holds the account's
// database right now: the search then answers from the index as it stands rather than wait.
Result<Json> sync_documents_unless_busy(const StoreContext& ctx, std::string_view account, const fs::path& notes,
                                        const fs::path& draw);
inline sqlite::Value optional_text(const std::optional<std::string>& v) {
  return v ? sqlite::Value(std::string_view(*v)) : sqlite::Value();
}

}  // namespace velquin::memory_store
