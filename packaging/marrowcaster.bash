# bash completion for marrowcaster: its one argument is a host, or one of
# its two options.
_marrowcaster()
{
	local word=${COMP_WORDS[COMP_CWORD]}
	COMPREPLY=()
	[ "$COMP_CWORD" -eq 1 ] || return 0
	if [[ $word == -* ]]; then
		mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$word")
	else
		mapfile -t COMPREPLY < <(compgen -A hostname -- "$word")
	fi
}
complete -F _marrowcaster marrowcaster
