# Tests of the lib module.

# Agent configuration, normalising and UTF-8.

# ---- Client interface, handle record and handle configuration ----
# (maintained by the owner of those files; append below this line)
