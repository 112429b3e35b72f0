// The page's files (HTML, CSS, script), embedded in the program at build time
// from tools/page/assets/ so the page works offline and from any folder.
#ifndef REDEYE_TOOLS_PAGE_PAGEASSETS_H
#define REDEYE_TOOLS_PAGE_PAGEASSETS_H

#include <string_view>

namespace redeye::tool::page {

struct PageAsset {
  std::string_view name;         // "index.html", "page.js", "page.css"
  std::string_view contentType;
  std::string_view bytes;
};

// The asset of that name, or null.
const PageAsset* FindPageAsset(std::string_view name);

}  // namespace redeye::tool::page

#endif
