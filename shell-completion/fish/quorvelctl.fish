# fish completion for quorvelctl
set -l commands scheme take watch diagnose desktop
complete -c quorvelctl -f
complete -c quorvelctl -n "not __fish_seen_subcommand_from $commands" -l help -d 'Print help and exit'
complete -c quorvelctl -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version and exit'
complete -c quorvelctl -n "not __fish_seen_subcommand_from $commands" -a scheme -d 'Keep the scheme registry'
complete -c quorvelctl -n "not __fish_seen_subcommand_from $commands" -a take -d 'Print and remove waiting URLs'
complete -c quorvelctl -n "not __fish_seen_subcommand_from $commands" -a watch -d 'Take now and at each broadcast'
complete -c quorvelctl -n "not __fish_seen_subcommand_from $commands" -a diagnose -d 'Show what the launcher would do'
complete -c quorvelctl -n "not __fish_seen_subcommand_from $commands" -a desktop -d 'Register with the desktop'
complete -c quorvelctl -n "__fish_seen_subcommand_from scheme; and not __fish_seen_subcommand_from add remove list" -a 'add remove list'
complete -c quorvelctl -n "__fish_seen_subcommand_from add" -l sandboxed -d 'Record in the group container'
complete -c quorvelctl -n "__fish_seen_subcommand_from add take watch" -F
complete -c quorvelctl -n "__fish_seen_subcommand_from desktop; and not __fish_seen_subcommand_from register unregister status export" -a 'register unregister status export'
complete -c quorvelctl -n "__fish_seen_subcommand_from register unregister" -l system -d 'For every user'
complete -c quorvelctl -n "__fish_seen_subcommand_from export" -l datadir -r -F -d 'Folder to write under'
complete -c quorvelctl -n "__fish_seen_subcommand_from export" -l exec -r -F -d 'The launcher path'
complete -c quorvelctl -n "__fish_seen_subcommand_from export" -l host-exec -r -F -d 'The host path'
complete -c quorvelctl -n "__fish_seen_subcommand_from export" -l identifier -r -d 'The launcher identifier'
complete -c quorvelctl -n "__fish_seen_subcommand_from $commands" -l help -d 'Print help'
