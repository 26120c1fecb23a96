#include "corvina_state.h"

#include "topl_sm2.h"
#include "tutil_module.h"
#include "zeb_acx_log.h"
#include "zebctl_server.h"

void corvina_releaseState(TiiServer &server) {
    server.sessions().releaseAll();  // every site's selection, before the modules go
    tutil_module_unloadAll();
    topl_sm2_cleanup();
    zeb_acx_log_close();
}
