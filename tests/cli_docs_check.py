#!/usr/bin/env python3
"""orvand-scan's manual page and bash completion name exactly the options its
--help lists, and the completion answers as bash calls it.

Usage: cli_docs_check.py ORVAND_SCAN MAN_PAGE COMPLETION [EMULATOR...]"""
import re
import subprocess
import sys

OPTION = re.compile(r'(?<![\w-])(--?[A-Za-z][\w-]*)')


def help_options(command):
    out = subprocess.run(command + ['--help'], check=True, capture_output=True, text=True).stdout
    options = set()
    for line in out.splitlines():
        if re.match(r'^  -', line):
            first = line.split()[0]
            for name in first.split(','):
                options.add(re.sub(r'\{.*?\}$', '', name.lstrip('!')))
    return options


def completion_words(script, words):
    """COMPREPLY for the command line `words` (the last word is the one completed)."""
    quoted = ' '.join("'%s'" % w for w in words)
    program = f'''
_init_completion() {{ cur=${{COMP_WORDS[COMP_CWORD]}}; prev=${{COMP_WORDS[COMP_CWORD-1]}};
                     words=("${{COMP_WORDS[@]}}"); cword=$COMP_CWORD; }}
_filedir() {{ COMPREPLY=(FILES); }}
source '{script}'
COMP_WORDS=({quoted}); COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
_orvand_scan orvand-scan
printf '%s\\n' "${{COMPREPLY[@]}}"
'''
    out = subprocess.run(['bash', '-c', program], check=True, capture_output=True, text=True).stdout
    return set(out.split())


def main():
    scan, page, script = sys.argv[1:4]
    command = sys.argv[4:] + [scan]
    failures = []
    options = help_options(command)
    if '--device' not in options or '--version' not in options:
        failures.append(f'--help lists too little: {sorted(options)}')

    man = open(page, encoding='utf-8').read().replace('\\-', '-')
    man = '\n'.join(l for l in man.splitlines() if not l.startswith('.\\"'))
    man_options = set(OPTION.findall(man))
    failures += [f'{page} does not describe {o}' for o in sorted(options - man_options)]

    comp = open(script, encoding='utf-8').read()
    listed = set(OPTION.findall(re.search(r"opts='([^']*)'", comp).group(1)))
    failures += [f'the completion lacks {o}' for o in sorted(options - listed)]
    failures += [f'the completion offers {o}, which --help lacks' for o in sorted(listed - options)]

    cases = [
        (['orvand-scan', '--mo'], {'--mode'}),
        (['orvand-scan', '--mode', ''], {'color', 'gray', 'lineart', 'halftone'}),
        (['orvand-scan', '--format', 't'], {'tiff'}),
        (['orvand-scan', '-o', ''], {'FILES'}),
        (['orvand-scan', '--resolution', ''], set()),
    ]
    for words, expected in cases:
        got = completion_words(script, words)
        if got != expected:
            failures.append(f'completing {words}: {sorted(got)}, expected {sorted(expected)}')

    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
