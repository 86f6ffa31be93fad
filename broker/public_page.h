// The public catalog page of a drive: GET /d/<slug> answers an HTML page for
// a drive whose catalog the broker holds, and the page reads the catalog a
// folder at a time from JSON endpoints beside it:
//   GET /d/<slug>/summary            names, scan time, mount state, totals
//   GET /d/<slug>/folder?path=a/b&offset=0&limit=500
//                                    a page of one folder's entries, with
//                                    their total
//   GET /d/<slug>/find?q=text        entries whose names contain the text
// Each reads the stored compressed catalog as a stream, from the store a
// piece at a time (catalog_reader.h): what a request holds is bounded by
// the page size, whatever the catalog's size.
// No login: the address is the capability. An unknown slug, or a deleted
// drive, gets a plain 404 page. Every answer carries a strict
// Content-Security-Policy; the page loads nothing from elsewhere and shows
// names only as text.
#pragma once

#include <optional>
#include <string>

#include "broker/catalog_reader.h"
#include "broker/store.h"

namespace lumora::broker {

class Router;

// The Content-Security-Policy of the page and its endpoints.
inline constexpr const char* kPublicPageCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The most matches one search answers.
inline constexpr size_t kMaxFindMatches = 200;

// A folder's entries answered at once: without a "limit", and at most.
inline constexpr int64_t kDefaultFolderPage = 500;
inline constexpr int64_t kMaxFolderPage = 5000;

// The page a folder request asks for, from its "offset" (default 0) and
// "limit" (default kDefaultFolderPage) values, each decimal digits and
// nothing else. Throws BrokerFault 400 with a detail that names the value.
FolderWindow folder_window(const std::optional<std::string>& offset, const std::optional<std::string>& limit);

void register_public_catalog_routes(Router& server, BrokerStore& store);

// The page's static parts (public_page_assets.cpp).
extern const char* const kPublicPageHtml;
extern const char* const kPublicPageNotFoundHtml;
extern const char* const kPublicPageScript;
extern const char* const kPublicPageStyle;

}  // namespace lumora::broker
