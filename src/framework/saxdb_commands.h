// The database writer's operator commands ("write", "writeall", "stats
// databases") and its "dblist" help expansion: the command module "saxdb".
#pragma once

// Registers the module and its commands (after modcmd_init and saxdb_init).
void saxdb_commands_init();
