#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

// The origins the desktop shell serves the application's own page from. A front end under a
// development server (another origin) is allowed only by a build configured for it.
constexpr std::string_view kOwnPageOrigins = "velquin://localhost,http://velquin.localhost,https://velquin.localhost";
#ifndef VELQUIN_DEV_PAGE_ORIGINS
#define VELQUIN_DEV_PAGE_ORIGINS ""
#endif
constexpr std::string_view kDevPageOrigins = VELQUIN_DEV_PAGE_ORIGINS;

}  // namespace

std::string page_origins() {
  std::string origins(kOwnPageOrigins);
  if (!kDevPageOrigins.empty()) origins += "," + std::string(kDevPageOrigins);
  return origins;
}

}  // namespace velquin::local_mcp
