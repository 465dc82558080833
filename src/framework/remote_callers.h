// Callers from outside IRC (web sessions): each is a detached user that
// sends commands to the service bots through the same dispatcher, access
// checks and audit as an IRC user, and whose replies are collected here
// instead of reaching the network. Its nick ("web/N") is one no IRC user
// can hold; its ident is "web" and its host the client's address, so the
// audit log shows where a command came from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct irc_user;

struct remote_caller {
    std::unique_ptr<irc_user> user;
    std::vector<std::string> replies;   // NOTICE and PRIVMSG texts, in order
    // Told (on the loop, after the pass that sent it) when a reply arrives.
    void (*on_reply)(remote_caller* caller, void* data) = nullptr;
    void* on_reply_data = nullptr;
    bool reply_scheduled = false;
};

// Makes a caller for a client address; the caller owns it.
std::unique_ptr<remote_caller> remote_caller_new(std::string_view client_address);
// Releases it (the user-removed hooks run: logins end, pending work of it
// is dropped).
void remote_caller_free(std::unique_ptr<remote_caller> caller);

// Sends `text` to the service bot named `service` as a private message
// addressed to nick@server. False when no such service bot exists.
bool remote_caller_send(remote_caller* caller, std::string_view service, std::string_view text);

// Number of callers alive.
std::size_t remote_caller_count();
