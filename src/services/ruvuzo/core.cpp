// Start and stop of the operator service's own lists and watchers: the
// settings and notification channels, trusted hosts, the clone and flood
// hooks, gags, the search commands, and the "RuVuzo" database.
#include "framework/modcmd.h"
#include "services/ruvuzo/clones.h"
#include "services/ruvuzo/gag.h"
#include "services/ruvuzo/ruvuzo.h"
#include "services/ruvuzo/ruvuzo_db.h"
#include "services/ruvuzo/settings.h"
#include "services/ruvuzo/trust.h"

void ruvuzo_core_start(modcmd_module* module)
{
    ruvuzo_register_trust_commands(module);
    ruvuzo_register_gag_commands(module);
    ruvuzo_register_search_commands(module);
    ruvuzo_settings_init();
    gag_init();
    clones_init();
    ruvuzo_db_init();
}

void ruvuzo_core_stop()
{
    clones_cleanup();
    gag_cleanup();
    trust_cleanup();
    ruvuzo_settings_cleanup();
}
