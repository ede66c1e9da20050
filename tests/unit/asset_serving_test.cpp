/*
 * Tests for serving the embedded app pages: serve_app_asset maps a request string to one entry of
 * an EmbeddedPages table, and asset_content_type picks a MIME type from the leading bytes of a
 * body, then from the path's extension. The fixture compresses every page with Brotli before
 * building the table. Each served body is therefore compared with what read_page returns for the
 * chosen entry, not with the source text. Requests that match nothing, or whose entry cannot be
 * read, fall back to "/index.html". Only an index that cannot be read leaves nothing to serve.
 */
#include "shell/asset_serving.hpp"

#include "app/embedded_content.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelo::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters byte for byte, so a view with embedded NULs keeps its full length.
Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Compresses at quality 11 with a 22-bit window in Brotli's text mode. size goes in as the
// buffer's capacity and comes back as the number of bytes written, so the buffer is then shrunk to
// fit. A failed compression is recorded as a test failure rather than thrown.
Bytes brotli(std::string_view text) {
    Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_EQ(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

constexpr std::string_view kIndex = "<!doctype html>\n<title>index</title>\n";
// The length is given explicitly because the literal holds NUL bytes, and a view built from the
// pointer alone would stop at the first one. The asset_content_type cases below treat these bytes
// as the PNG signature.
constexpr std::string_view kPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);

// Pages that exercise each of the four lookups, plus an entry whose stream is broken.
class ServingFixture : public ::testing::Test {
  protected:
    // Members are initialized in declaration order. m_css is therefore complete before m_broken
    // copies it, and every byte vector exists before m_pages takes them. m_broken is m_css without
    // its last byte, a stream that cannot decompress. "/guide/index.html" and "/guide.html" share
    // one body, so only the response's path tells which lookup won.
    ServingFixture()
        : m_index(brotli(kIndex)),
          m_css(brotli("body {}\n")),
          m_logo(brotli(kPng)),
          m_about(brotli("<!DOCTYPE html><title>about</title>")),
          m_docs(brotli("<!doctype html><title>docs</title>")),
          m_guide(brotli("<!doctype html><title>guide</title>")),
          m_spaced(brotli("p {}\n")),
          m_broken(Bytes(m_css.begin(), m_css.end() - 1)),
          m_pages({{"/index.html", m_index},
                   {"/signin.css", m_css},
                   {"/logo.png", m_logo},
                   {"/about.html", m_about},
                   {"/docs/index.html", m_docs},
                   {"/guide/index.html", m_guide},
                   {"/guide.html", m_guide},
                   {"/a b.css", m_spaced},
                   {"/broken.css", m_broken}},
                  {}, {}) {}

    Bytes m_index, m_css, m_logo, m_about, m_docs, m_guide, m_spaced, m_broken;
    EmbeddedPages m_pages;
};

// One request and what must answer it: the entry path and its content type. The body is checked
// against that same entry.
struct ServeCase {
    const char* request;
    const char* entry;  // the entry that answers
    const char* content_type;
};

TEST_F(ServingFixture, RequestPathsFindTheirEntry) {
    // Traces: "/index.html#f?x=1" loses everything from "#", so "?x=1" is part of the fragment.
    // "/?next=/signin.css" drops the query and serves "/". "/signin.css/" loses its one trailing
    // "/" and finds the stylesheet. "%2Fsignin.css" decodes to "/signin.css", while
    // "/%2Fsignin.css" decodes to "//signin.css", which no lookup finds.
    const ServeCase cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html?x=1#f", "/index.html", "text/html"},
        {"/index.html#f?x=1", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/?next=/signin.css", "/index.html", "text/html"},
        {"/signin.css", "/signin.css", "text/css"},
        {"/signin.css?v=2", "/signin.css", "text/css"},
        {"/signin.css#top", "/signin.css", "text/css"},
        {"/signin.css/", "/signin.css", "text/css"},
        {"/%73ignin.css", "/signin.css", "text/css"},
        {"/signin%2Ecss", "/signin.css", "text/css"},
        {"/logo.png", "/logo.png", "image/png"},
        {"/a%20b.css", "/a b.css", "text/css"},
        // Lookups 2 and 3: the path with ".html", then with "/index.html".
        {"/about", "/about.html", "text/html"},
        {"/about/", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/guide", "/guide.html", "text/html"},  // ".html" is tried before "/index.html"
        {"/index", "/index.html", "text/html"},
        // Everything else answers with the sign-in page.
        {"/nope", "/index.html", "text/html"},
        {"/nope/", "/index.html", "text/html"},
        {"/nope.css", "/index.html", "text/html"},
        {"/Signin.css", "/index.html", "text/html"},
        {"/signin.css//", "/index.html", "text/html"},      // only one trailing "/" goes
        {"/%2Fsignin.css", "/index.html", "text/html"},     // decodes to "//signin.css"
        {"/signin.css%3Fv=2", "/index.html", "text/html"},  // an encoded "?" is part of the path
        {"/%ZZ", "/index.html", "text/html"},
        {"/broken.css", "/index.html", "text/html"},  // a stream that fails counts as absent
        {"/broken", "/index.html", "text/html"},
        // The path is decoded before the lookups, so an encoded "/" still separates segments.
        {"%2Fsignin.css", "/signin.css", "text/css"},
        {"/docs%2Findex.html", "/docs/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto response = serve_app_asset(m_pages, c.request);
        // ASSERT_TRUE ends the whole test at the first request that yields nothing, since the
        // dereferences below need a value.
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->path, c.entry);
        EXPECT_EQ(response->content_type, c.content_type);
        EXPECT_EQ(response->body, m_pages.read_page(c.entry));
    }
}

// serve_app_asset gives nullopt only when the fallback index cannot be read. "/a.css" still
// answers from its own entry, while "/" and the absent "/b.css" both need the truncated index. A
// default-constructed EmbeddedPages has no index at all.
TEST(ServeAppAsset, NothingOnlyWhenTheIndexPageCannotBeRead) {
    const Bytes css = brotli("p {}\n");
    const Bytes broken_index(css.begin(), css.end() - 1);
    const EmbeddedPages pages({{"/index.html", broken_index}, {"/a.css", css}}, {}, {});
    EXPECT_EQ(serve_app_asset(pages, "/a.css").value().path, "/a.css");
    EXPECT_EQ(serve_app_asset(pages, "/"), std::nullopt);
    EXPECT_EQ(serve_app_asset(pages, "/b.css"), std::nullopt);
    EXPECT_EQ(serve_app_asset(EmbeddedPages(), "/index.html"), std::nullopt);
}

// Runs against the pages the program ships. It also requires every response to carry exactly these
// two framing headers, in this order, whichever entry answered.
TEST(ServeAppAsset, ShippedSet) {
    const EmbeddedPages pages = app::create_embedded_pages();
    const ServeCase cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html?x=1#f", "/index.html", "text/html"},
        {"/signin.css", "/signin.css", "text/css"},
        {"/%73ignin.css", "/signin.css", "text/css"},
        {"/signin.js", "/signin.js", "text/javascript"},
        {"/logo.png", "/logo.png", "image/png"},
        {"/nope", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto response = serve_app_asset(pages, c.request);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->path, c.entry);
        EXPECT_EQ(response->content_type, c.content_type);
        EXPECT_EQ(response->body, pages.read_page(c.entry));
        // No other page may show the program's pages in a frame.
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}};
        EXPECT_EQ(response->headers, headers);
    }
}

// Sniffing comes first. A body that starts with the full PNG signature decides the type. So does
// one that starts with optional tab, line feed, form feed, carriage return or space, then a
// case-insensitive "<!doctype html" followed by a space or ">". Otherwise the last extension of
// the final path segment, compared without case, decides, and anything else is
// application/octet-stream. "<!doctype htmlx>" fails the sniff, so "/x.css" falls through to
// text/css.
TEST(AssetContentType, LeadingBytesFirstThenTheExtension) {
    struct Case {
        const char* name;
        std::string_view body;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"PNG signature wins over the extension", kPng, "/x.css", "image/png"},
        {"seven bytes of the signature", kPng.substr(0, 7), "/x.bin", "application/octet-stream"},
        {"doctype wins over the extension", "<!doctype html>", "/x.css", "text/html"},
        {"doctype after whitespace, any case", "\t\n\f\r <!DOCTYPE HTML>", "/x", "text/html"},
        {"doctype ended by a space", "<!DocType html lang>", "/x", "text/html"},
        {"a longer word is not the doctype", "<!doctype htmlx>", "/x.css", "text/css"},
        {"doctype cut short", "<!doctype html", "/x", "application/octet-stream"},
        {"a byte order mark is not whitespace", "\xEF\xBB\xBF<!doctype html>", "/x.css", "text/css"},
        {"markup without a doctype", "<html><body>", "/x", "application/octet-stream"},
        {"html", "", "/a/index.html", "text/html"},
        {"extension in capitals", "", "/INDEX.HTML", "text/html"},
        {"css", "body {}", "/signin.css", "text/css"},
        {"js", "(function () {})();", "/signin.js", "text/javascript"},
        {"png by name when the bytes say nothing", "", "/logo.png", "image/png"},
        {"only the last extension counts", "", "/bundle.css.js", "text/javascript"},
        {"unknown extension", "{}", "/data.json", "application/octet-stream"},
        {"a dot in a folder name is no extension", "", "/v1.css/file", "application/octet-stream"},
        {"no extension", "", "/file", "application/octet-stream"},
        {"empty path", "", "", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // to_bytes keeps each body's full length, including the NULs inside kPng.
        EXPECT_EQ(asset_content_type(to_bytes(c.body), c.path), c.expected);
    }
}

}  // namespace
}  // namespace zelo::shell
