#include "corvina_state.h"

#include "topl_sm2.h"
#include "tutil_module.h"
#include "zeb_acx_log.h"
#include "zebctl_server.h"

void corvina_releaseState(TiiServer &server) {
    server.session().clearResults();
    server.session().releaseRequestResults();
    tutil_module_unloadAll();
    topl_sm2_cleanup();
    zeb_acx_log_close();
}
