# Sourced by scripts/run: halvery runs through halvery-local, built with the
# connector, which prepares (or reuses) halvery's own PostgreSQL cluster
# where no POSTGRES_* is given and then execs the connector; its --stop and
# --reset act on that cluster. MCP hosts may run it directly.
run_program=halvery-local
run_target=halvery_local
