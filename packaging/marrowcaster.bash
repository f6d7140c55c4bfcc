# bash completion for marrowcaster: its one argument is a host.
complete -A hostname marrowcaster
