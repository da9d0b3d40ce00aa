/* Resource ids shared by the resource script and the code. */
#define kIconResource 1
#define kLogoResource 101
#define kIconFileResource 102
