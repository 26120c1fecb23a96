#include "zebctl_filepath.h"

#include "zeb_acx_log.h"
#include "zeb_acx_ui.h"
#include "zebctl_errors.h"
#include "zebctl_method.h"
#include "zebctl_session.h"
#include "zebctl_site.h"

#include <cstdio>
#include <cstring>
#include <string>

// The site the dialog names, as the site question showed it (empty for a
// program of this machine): the path the user picks goes to that site.
static std::string askingSite(const TiiSession &s) {
    if (!s.hasOrigin()) return std::string();
    std::string site;
    if (TiiSiteNormalize(s.origin(), &site) == TII_SITE_MALFORMED) site = s.origin();
    return TiiSiteDisplay(site);
}

int Tii_GetFilePath(TiiSession &s, tcore_list *) {
    TiiMethodLogMark("Tii_GetFilePath", "start");
    std::string path;
    int rc;
    if (s.ui().chooseFile(path, askingSite(s)) != 0) {
        rc = TII_ERR_FILE_CANCELLED;
    } else {
        memset(s.filePath, 0, sizeof s.filePath);
        rc = TiiSessionSetText(s.filePath, sizeof s.filePath, path.c_str());
        if (rc < 0)
            zeb_acx_log_error("Tii_GetFilePath path of %zu bytes does not fit %zu", path.size(), sizeof s.filePath - 1);
        else
            rc = 0;
    }
    TiiMethodLogMark("Tii_GetFilePath", "end");
    return rc;
}
