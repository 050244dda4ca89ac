#pragma once

#include "cli/command.h"
#include "cli/kestrum_cli.h"

// One setup per `kestrum` command; each gives its subcommand the operands and
// options and returns the action that runs it. The command table in
// kestrum_cli.cc names them, in the order `kestrum --help` shows them.
namespace kestrum::cli {

Action setup_init_command(CLI::App& command);
Action setup_ingest_command(CLI::App& command);
Action setup_download_command(CLI::App& command);
Action setup_list_command(CLI::App& command);
Action setup_show_command(CLI::App& command);
Action setup_verify_command(CLI::App& command);
Action setup_rebuild_command(CLI::App& command);
Action setup_prove_command(CLI::App& command);
Action setup_keys_command(CLI::App& command);
Action setup_check_command(CLI::App& command);
Action setup_drives_command(CLI::App& command);
Action setup_write_command(CLI::App& command);
Action setup_media_command(CLI::App& command);
Action setup_where_command(CLI::App& command);
Action setup_identify_command(CLI::App& command);

}  // namespace kestrum::cli
