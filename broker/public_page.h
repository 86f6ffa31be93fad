// The public catalog page of a drive: GET /d/<slug> answers an HTML page for
// a drive whose catalog the broker holds, and the page reads the catalog a
// folder at a time from JSON endpoints beside it:
//   GET /d/<slug>/summary            names, scan time, mount state, totals
//   GET /d/<slug>/folder?path=a/b    one folder's entries
//   GET /d/<slug>/find?q=text        entries whose names contain the text
// Each reads the stored compressed catalog as a stream (catalog_reader.h).
// No login: the address is the capability. An unknown slug, or a deleted
// drive, gets a plain 404 page. Every answer carries a strict
// Content-Security-Policy; the page loads nothing from elsewhere and shows
// names only as text.
#pragma once

#include <string>

#include "broker/store.h"

namespace lumora::broker {

class Router;

// The Content-Security-Policy of the page and its endpoints.
inline constexpr const char* kPublicPageCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The most matches one search answers.
inline constexpr size_t kMaxFindMatches = 200;

void register_public_catalog_routes(Router& server, BrokerStore& store);

// The page's static parts (public_page_assets.cpp).
extern const char* const kPublicPageHtml;
extern const char* const kPublicPageNotFoundHtml;
extern const char* const kPublicPageScript;
extern const char* const kPublicPageStyle;

}  // namespace lumora::broker
