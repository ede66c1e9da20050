/*
 * Builds the two downloadable documents in memory and returns one by its exact name, together with
 * its content type. report_pdf assembles a minimal PDF object by object and computes the
 * cross-reference table from the byte offsets as it appends each object. agent_log repeats one
 * line for each hour. Both are rebuilt on every call.
 */
#include "devstack/dashboard_files.hpp"

#include <string>

namespace zelo::devstack {
namespace {

// A one-page PDF that says what it is; the cross-reference offsets are counted when it is made, so any viewer
// opens it.
std::string report_pdf() {
    const std::string text = "Weekly report from your agents: 12 tasks done, 3 waiting.";
    const std::string stream = "BT /F1 14 Tf 56 760 Td (" + text + ") Tj ET";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    // "0 6" covers the free entry 0 plus the five objects below; it must agree with the array's
    // length and with /Size 6 in the trailer.
    std::string xref = "xref\n0 6\n0000000000 65535 f \n";
    int number = 1;
    for (const std::string& object : objects) {
        // The offset is taken before the object is appended, so it points at "N 0 obj". Each entry
        // is zero-padded to ten digits: the first object starts at 9, the length of "%PDF-1.4\n",
        // and gets "0000000009 00000 n ".
        const std::string offset = std::to_string(pdf.size());
        xref += std::string(10 - offset.size(), '0') + offset + " 00000 n \n";
        pdf += std::to_string(number++) + " 0 obj\n" + object + "\nendobj\n";
    }
    // startxref must point at the "xref" keyword, which follows the last object directly.
    const std::string start = std::to_string(pdf.size());
    return pdf + xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + start + "\n%%EOF\n";
}

std::string agent_log() {
    std::string log;
    // Hours 8 through 17 give ten lines; 8 and 9 get a leading zero so every time has two digits.
    for (int hour = 8; hour < 18; ++hour) {
        log += "2026-12-14 " + std::string(hour < 10 ? "0" : "") + std::to_string(hour) +
               ":00 Research assistant: read 4 new papers, summary saved\n";
    }
    return log;
}

}  // namespace

std::optional<DashboardFile> dashboard_file(std::string_view name) {
    if (name == "report.pdf")
        return DashboardFile{"application/pdf", report_pdf()};
    if (name == "agent-log.txt")
        return DashboardFile{"text/plain; charset=utf-8", agent_log()};
    return std::nullopt;
}

}  // namespace zelo::devstack
