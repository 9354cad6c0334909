// WebView2.h includes "EventToken.h", spelled as in the Windows SDK. MinGW-w64
// ships the same declarations (EventRegistrationToken) as <eventtoken.h>,
// in lower case, which a case-sensitive file system does not find under the
// SDK's spelling. This folder is on the include path of the sources that
// include WebView2.h, so that the SDK's own header is used as it comes.
#pragma once

#include <eventtoken.h>
