// A build without libcurl (the cross builds): a URL as SOURCE is refused with the reason.
#include "web/source.h"

bool web_source_built() { return false; }

std::string web_library() { return ""; }

std::string connect_web(const web_source_options&, const request_frame&, connection&, web_source_handle&)
{
    return "this fixkit was built without the web source (libcurl): SOURCE cannot be a URL";
}

std::string end_web(web_source_handle& handle)
{
    std::lock_guard held(handle.lock);
    return handle.notes;
}
