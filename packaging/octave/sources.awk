# Reads the kernel's sources.txt as its header says, for the Octave package's
# Makefile and for tools/release.sh:
#   awk -v arch=ARCH -v want=WHAT -f sources.awk sources.txt
# A line that is not a comment and not of the five fields of a known kind and
# architecture stops it: it says which line on the standard error and exits
# with status 1, having printed nothing. Otherwise it prints, of the lines of
# all and of ARCH (arch=any: of every architecture), in order:
#   want=units        the paths of the units (kind unit), one a line
#   want=unit-flags   PATH=FLAG for each unit with a GCC flag of its own
#   want=flags, want=flags-release, want=flags-mingw
#                     the GCC flags of the lines of that kind, one a line
#   want=check        nothing

function refuse(problem) {
    printf "%s:%d: \"%s\": %s\n", FILENAME, FNR, line, problem > "/dev/stderr"
    refused = 1
    exit 1
}

BEGIN {
    split("unit library-unit flags flags-release flags-mingw", names, " ")
    for (i in names) kinds[names[i]] = 1
    split("all x86_64 aarch64", names, " ")
    for (i in names) architectures[names[i]] = 1
    count = 0
}

{
    line = $0
    sub(/\r$/, "", line)
    gsub(/^[ \t]+|[ \t]+$/, "", line)
}

line == "" || line ~ /^#/ { next }

{
    if (line !~ /^[A-Za-z0-9_.\/:=+,* \t-]+$/)
        refuse("holds a character no field may hold (letters, digits and _ . / : = + , - only, and * for every unit)")
    n = split(line, field, /[ \t]+/)
    if (n != 5)
        refuse("has " n " fields, not 5 (kind, architecture, path, GCC flag, MSVC flag)")
    kind = field[1]; line_arch = field[2]; path = field[3]; gcc = field[4]; msvc = field[5]
    if (!(kind in kinds))
        refuse("unknown kind \"" kind "\" (unit, library-unit, flags, flags-release or flags-mingw)")
    if (!(line_arch in architectures))
        refuse("unknown architecture \"" line_arch "\" (all, x86_64 or aarch64)")
    if (kind ~ /unit$/ && path ~ /\*/)
        refuse("a unit needs a path, not \"" path "\"")
    if (kind ~ /^flags/ && path != "*")
        refuse("a line of flags is for every unit: its path is *, not \"" path "\"")
    if (gcc ~ /\*/ || msvc ~ /\*/)
        refuse("a flag cannot hold *")
    if (line_arch != "all" && line_arch != arch && arch != "any")
        next
    if (want == "units" && kind == "unit")
        out[++count] = path
    else if (want == "unit-flags" && kind == "unit" && gcc != "-")
        out[++count] = path "=" gcc
    else if (want == kind && kind ~ /^flags/ && gcc != "-")
        out[++count] = gcc
}

# Printed only once the whole list has been read: a malformed line refuses
# all of it.
END {
    if (refused)
        exit 1
    for (i = 1; i <= count; i++)
        print out[i]
}
