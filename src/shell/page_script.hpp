// Runs a script in the page, outside the page's content-security policy.
//
// wx's RunScriptAsync wraps every script in eval() to capture its value, which a page whose policy allows
// scripts from 'self' only (no 'unsafe-eval') refuses. The engines' own calls are not subject to the page's
// policy, so each platform file uses its engine directly where it can.
#pragma once

#include <wx/webview.h>

#include <string>

namespace tolvane::shell {

void run_page_script(wxWebView& webview, const std::string& script);

}  // namespace tolvane::shell
