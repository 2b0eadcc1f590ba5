// Linked into procward by the lean-link test only, never built otherwise: a
// dynamic initialiser that allocates with operator new, the way a stray
// std::string or container would. procward's link must refuse it. Not in an
// anonymous namespace: the compiler may drop an allocation nobody can see.
extern int *stray_allocation;
int *stray_allocation = new int(1);
