// Help files: record-database files mapping help topics to texts, with
// entries chosen by conditions over the configuration when the file is
// read; per-language copies live in the languages (messages.h). Sending a
// topic walks the reader's language chain, then falls back to "<missing>".
// Help texts are literal: only "%%" becomes "%"; dollar codes and
// expansions ("${index}") work as in any message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/messages.h"
#include "storage/dict.h"

struct irc_user;

struct help_file {
    std::string name;          // file name without directories
    dict<std::string> entries; // topic -> text
    expand_func expand = nullptr;
};

// Evaluates a help condition: 1 true, 0 false, -1 for an error, whose
// message goes to *error ("Expected atomic expression in helpfile
// condition.", "Trailing garbage in helpfile expression: '...'.", ...).
int help_condition_eval(std::string_view condition, std::string* error);

// Reads a help file into `out`. A syntax error or a bad condition returns
// false with the messages in *error (one per line); a file that cannot be
// opened returns false with *error empty (the parser logged why).
bool help_file_read(const std::string& path, expand_func expand, help_file& out, std::string* error);

// Start-up: reads the help file of a module; a syntax error or a bad
// condition ends the process, an unreadable file gives an empty help file.
// A bare file name (no '/') is also entered in the default language, which
// is how the language loader knows which names to look for.
std::shared_ptr<help_file> open_help_file(const std::string& path, expand_func expand);

// A language's copy of a help file (called by the language loader); errors
// are fatal as at start-up. Not entered anywhere.
std::shared_ptr<help_file> open_language_help_file(const std::string& path, std::string name, expand_func expand);

// Run time ("readhelp"): reads the file again. On any problem the error is
// logged, `hf` keeps the old help and the result is false; on success `hf`
// (and the default language's entry of a bare name) holds the new help.
bool reread_help_file(std::shared_ptr<help_file>& hf, const std::string& path, std::string* error = nullptr);

// True when the help file has the topic ("<index>" for an empty topic).
bool help_file_has_topic(const help_file* hf, std::string_view topic);

// Sends a topic (empty: "<index>") to the user from the bot. Returns what
// the sending call returns (characters sent; 0 when nothing was sent).
int send_help(irc_user* user, irc_user* bot, const help_file* hf, std::string_view topic);

// Help for one binding of a command: its name in bold, the alias words
// (if any) with MCMSG_COMMAND_ALIASES, then the command's topic from its
// module's help file.
int send_binding_help(irc_user* user, irc_user* bot, std::string_view binding_name, std::string_view alias_words,
                      const help_file* hf, std::string_view command_name);
